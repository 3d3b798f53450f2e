// The searches of the old file's suffix array for the match at a position of
// the new file.
//
// Three ways lead to the same result. search() is the plain
// binary search: it compares each probed suffix with the new bytes from
// their first byte on. search_batch() runs up to kMaxBatch searches in step,
// each giving exactly what search() gives over the whole array, starting
// below a table of the first probes that every search makes and comparing
// each probe only past the bytes its range is known to share.
// search_chained() gives it again for one position, from a reference that
// the search of an earlier position found, through the lcp index; it reads
// few old bytes where matches are long. search_run() chooses between the
// last two for a list of positions; the workers and the scan's own windows
// (lookahead.h) call it.
//
// All of them only read the suffix array, the old and new bytes, the table
// and the index, so any number of threads may search at once.
#ifndef BSDIFF_SEARCH_H_
#define BSDIFF_SEARCH_H_

#include <atomic>
#include <cstdint>
#include <cstring>

#include "bsdiff/gram_filter.h"
#include "bsdiff/lcp_index.h"
#include "bsdiff/stream.h"

// Binary search of the suffix array slots `st` to `en` for a long match of
// `new_bytes`. Stores the old position of the match in `*pos` and returns its
// length. Not always the longest match in the old bytes: a suffix that equals
// a prefix of `new_bytes` sends the search below it.
int64_t search(const int64_t* I, const uint8_t* old, int64_t oldsize,
               const uint8_t* new_bytes, int64_t newsize, int64_t st,
               int64_t en, int64_t* pos);
int64_t search(const int32_t* I, const uint8_t* old, int64_t oldsize,
               const uint8_t* new_bytes, int64_t newsize, int64_t st,
               int64_t en, int64_t* pos);

// The match that the engine's own searches find at every position s of
// `new_bytes` (searching new_bytes + s, newsize - s bytes), into len[s] and
// pos[s]: each exactly what search() finds over the whole suffix array. With
// `by_reference`, every search after the first starts from the reference of
// the position before, through an lcp index taken from `stream` (-1 when
// that fails); otherwise each is made alone, from the table of first probes
// (on old files of 4 MiB or more, the deeper table and the starts by first
// bytes, from `stream` when it gives them). With `with_memo`, a position is
// answered from the memo of earlier results wherever it holds one that
// applies.
// REQUIRES: `I` the 32-bit suffix array of `old`; len and pos writable for
// newsize entries.
int32_t search_every_position(const int32_t* I, const uint8_t* old,
                              int64_t oldsize, const uint8_t* new_bytes,
                              int64_t newsize, int by_reference, int with_memo,
                              struct bsdiff_stream* stream, int64_t* len,
                              int64_t* pos);

// What a search found at one position: the match (`len` bytes at old
// position `pos`), the probed suffix that matched the new bytes longest
// (`ref_len` bytes at `ref`; -1 when not kept), from which the searches of
// the next positions can start, and how many bytes it compared.
struct found {
  int64_t len, pos;
  int64_t ref, ref_len;
  int64_t compared;
  // How many new bytes from the position on the result depends on: at any
  // position whose bytes agree with these and go on at least as far, the
  // search gives the same result. -1 when it also depends on where the new
  // bytes end, or is not known.
  int64_t reach;
  // Whether the memo gave the result, with no search made.
  bool remembered = false;
};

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

// The search at P (plen bytes) into *out, exactly what search() finds over
// slots 0 to oldsize, starting from the reference r: an old suffix whose
// match with P is L bytes long (L < 0: no reference).
// REQUIRES: `index` built from the same I and old.
template <typename Index>
void search_chained(const Index* I, const uint8_t* old, int64_t oldsize,
                    const uint8_t* P, int64_t plen,
                    const struct lcp_index* index, int64_t r, int64_t L,
                    struct found* out);

// What the searches read.
template <typename Index>
struct search_context {
  const Index* I;
  const uint8_t* old;
  int64_t oldsize;
  const uint8_t* new_bytes;
  int64_t newsize;
  // Null until the lcp index is built; then the searches go by reference.
  std::atomic<const struct lcp_index*> index{nullptr};
  // Null until the filter of old strings is built; then the positions where
  // no old string of its length starts are passed by (see write_records).
  std::atomic<const struct gram_filter*> grams{nullptr};
  const struct top_table* top;
  // The longest run of zero bytes in the old file, and how many zeros the
  // suffix in slot 1 starts with (set_zero_runs); -1 until they are known,
  // and then search_zeros() answers nothing.
  int64_t old_zero_run = -1;
  int64_t slot1_zeros = -1;
  // The byte values among the old file's last kOldEnd bytes, one bit each
  // (set_old_end).
  uint64_t end_heads[4] = {0, 0, 0, 0};
};

// The plain search compares a suffix as equal to the new bytes, and goes
// down, where the new bytes go on past it and start with all of it: where
// the old file's last bytes start the new ones. Where no such suffix is
// there, every probe goes the way the two compare, and the search finds the
// longest match there is. Where one is, a probe of it can send the search
// down past longer matches above it; every probe that sends it down after
// that is such a suffix too, so the search ends on one, at most as long as
// the match it gives. So a search whose match is L bytes long found the
// longest one unless the old file's last l bytes, for some l <= L, start
// the new bytes there.
constexpr int64_t kOldEnd = 8;

// Fills in c->end_heads.
template <typename Index>
void set_old_end(search_context<Index>* c) {
  for (int64_t l = 1; l <= kOldEnd && l <= c->oldsize; l++) {
    const uint8_t b = c->old[c->oldsize - l];
    c->end_heads[b >> 6] |= uint64_t{1} << (b & 63);
  }
}

// Whether the old file's last l bytes start the new bytes at p, for some
// l <= `most` (and l <= kOldEnd).
template <typename Index>
bool old_end_at(const search_context<Index>* c, int64_t p, int64_t most) {
  const uint8_t b = c->new_bytes[p];
  if (((c->end_heads[b >> 6] >> (b & 63)) & 1) == 0) return false;
  int64_t n = most < kOldEnd ? most : kOldEnd;
  if (n > c->oldsize) n = c->oldsize;
  if (n > c->newsize - p) n = c->newsize - p;
  for (int64_t l = 1; l <= n; l++) {
    if (std::memcmp(c->old + c->oldsize - l, c->new_bytes + p,
                    static_cast<size_t>(l)) == 0) {
      return true;
    }
  }
  return false;
}

// Fills in c->old_zero_run and c->slot1_zeros, reading the old file once.
template <typename Index>
void set_zero_runs(search_context<Index>* c);

// A result kept for the positions whose new bytes agree with those it
// depends on (found.reach): where it was found, and what.
struct memo_entry {
  int64_t at, reach;
  int64_t len, pos, ref, ref_len;
};

// Entries in the memo of one searching thread (192 KiB), found by a hash of
// the first 8 new bytes at a position; results that depend on more than
// kMemoReach bytes are not kept.
constexpr int kMemoBits = 12;
constexpr int64_t kMemoEntries = int64_t{1} << kMemoBits;
constexpr int64_t kMemoReach = 256;
// Out of every kMemoWindow positions it is asked about, the memo must answer
// one in kMemoRate, or it is set aside for the next kMemoPause positions.
constexpr int64_t kMemoWindow = 4096;
constexpr int64_t kMemoRate = 8;
constexpr int64_t kMemoPause = 15 * kMemoWindow;

// Marks every entry of a memo of kMemoEntries entries empty.
void clear_memo(struct memo_entry* memo);

// What one searching thread keeps from one search to the next: the run of
// zero new bytes it last measured (the new bytes from `from` up to `to` are
// zeros, and the one at `to` is not, or `to` is the end of the new file),
// so that a run is measured once, not once per position; and its memo of
// results, kMemoEntries of them (null: none), with what decides whether it
// is used: the positions asked about and answered in the current window, and
// how many positions it still stands aside for (never, when not gated).
struct searcher {
  int64_t from = 0, to = 0;
  struct memo_entry* memo = nullptr;
  int64_t memo_asked = 0, memo_hits = 0, memo_paused = 0;
  bool memo_gated = true;
};

// The search at s, without a probe, where the new bytes from s on are zeros
// up to the end of the new file or over more bytes than any run of zeros in
// the old file: every suffix then compares at least equal to them (no byte is
// below zero, and none holds zeros that far), so every probe sends the search
// down, to slots 0 and 1, and the match is that of slot 1 (its zeros, or the
// new ones if they end first). Returns whether it applied; *out is then
// exactly what search() finds, with slot 1 as reference.
template <typename Index>
bool search_zeros(const search_context<Index>* c, int64_t s,
                  struct searcher* run, struct found* out);

// Searches the `count` positions listed in `positions` (ascending) into
// out[0..count), starting from the reference (r, L) that holds at position
// `at`: through search_zeros() where it applies, from the memo where it
// holds the result, by reference where the reference is long and there is an
// index, otherwise in batches. `run` is the calling thread's own.
template <typename Index>
void search_run(const search_context<Index>* c, const int64_t* positions,
                int64_t count, struct found* out, int64_t r, int64_t L,
                int64_t at, struct searcher* run);

// The positions first to first + count - 1, for search_run.
inline void consecutive(int64_t first, int64_t count, int64_t* positions) {
  for (int64_t i = 0; i < count; i++) positions[i] = first + i;
}

#endif  // BSDIFF_SEARCH_H_
