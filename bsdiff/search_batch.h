// The searches in batches: up to kMaxBatch plain searches in step, below a
// table of the first probes that every search makes.
#ifndef BSDIFF_SEARCH_BATCH_H_
#define BSDIFF_SEARCH_BATCH_H_

#include <cstdint>

#include "bsdiff/search_context.h"
#include "bsdiff/stream.h"

// At most this many searches run in step in one search_batch().
constexpr int kMaxBatch = 16;

// The slots that every search probes first, as an implicit tree: node 1 is
// the first probe (st = 0, en = oldsize), node 2i the probe after node i sent
// the search down and node 2i + 1 the one after it sent it up. Each node
// keeps the first 8 bytes of its suffix, most significant first and padded
// with zeros, so that most probes of the upper levels read neither I nor the
// old bytes. The table of kTopLevels levels (64 KiB) lives with the scan; on
// old files of kDeepTopFrom bytes or more, where the searches run deep into
// I and the old bytes and are many, a deeper one of up to kDeepTopLevels
// (4 MiB) is taken from the stream instead when it can be.
constexpr int kTopLevels = 12;
constexpr int kDeepTopLevels = 18;
constexpr int64_t kDeepTopFrom = int64_t{4} << 20;

struct top_node {
  uint64_t key;
  int64_t pos;  // I[x], or -1 where the search has ended above
};

// The first probes of a search whose new bytes go on for 8 bytes or more
// depend on its first two bytes alone, down to the first node whose suffix
// starts with the same two bytes and goes on past them: at every node above
// it the two bytes decide the comparison. A top_start holds, for two first
// bytes, the state of the search below those probes: its range (st, en),
// the match lengths at its two ends (-1 at en while unprobed), the longest
// match among the probes and where, the probes made and the next node. The
// starts of the 65,536 pairs of first bytes take 2 MiB.
struct top_start {
  int64_t st, en;
  int64_t best;
  int32_t node;
  int8_t lst, len;
  int8_t best_len;
  int8_t probes;
};
static_assert(sizeof(struct top_start) == 32, "two starts to a cache line");
constexpr int64_t kTopStarts = int64_t{1} << 16;

// The bytes build_top takes from the stream for the deeper table and for
// the starts: none below kDeepTopFrom.
inline uint64_t top_deep_bytes(int64_t oldsize) {
  if (oldsize < kDeepTopFrom) return 0;
  // Seven levels fewer than a search takes: the table then holds at most a
  // sixteenth of I's bytes.
  const int bits = 64 - __builtin_clzll(static_cast<uint64_t>(oldsize));
  const int levels = bits - 7 < kDeepTopLevels ? bits - 7 : kDeepTopLevels;
  return (uint64_t{1} << levels) * sizeof(struct top_node);
}
inline uint64_t top_starts_bytes(int64_t oldsize) {
  return oldsize < kDeepTopFrom ? 0 : kTopStarts * sizeof(struct top_start);
}

struct top_table {
  struct top_node* nodes;  // nodes 1 to count - 1
  int64_t count;
  bool from_stream;
  // Where searches start, by their first two bytes (kTopStarts entries);
  // null when not built.
  struct top_start* starts;
};

// Fills `top`: a deeper table from the stream (when `stream` is not null)
// where the old file is long enough and the allocation succeeds, otherwise
// the kTopLevels levels of `nodes` (1 << kTopLevels of them), which must
// then outlive the table's use. On old files of kDeepTopFrom bytes or more
// it also takes the starts from the stream, when it can. A deeper table is
// filled on up to `threads` threads, the caller's included, all joined
// before the call returns; the table is the same whatever their number.
template <typename Index>
void build_top(const Index* I, const uint8_t* old, int64_t oldsize,
               struct bsdiff_stream* stream, int threads,
               struct top_node* nodes, struct top_table* top);

// Gives a table taken from the stream back to it; leaves `top` unusable.
void free_top(struct top_table* top, struct bsdiff_stream* stream);

// The searches at new_bytes + positions[k] (newsize - positions[k] bytes),
// for k < count <= kMaxBatch, into out[k]: each match exactly what search()
// finds over slots 0 to oldsize, with the best probe as reference.
// REQUIRES: `top` built from the same I and old; positions < newsize.
template <typename Index>
void search_batch(const Index* I, const uint8_t* old, int64_t oldsize,
                  const uint8_t* new_bytes, int64_t newsize,
                  const int64_t* positions, int count,
                  const struct top_table* top, struct found* out);

#endif  // BSDIFF_SEARCH_BATCH_H_
