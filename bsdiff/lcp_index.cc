#include "bsdiff/lcp_index.h"

#include <atomic>
#include <cstdint>

#include "bsdiff/run_parts.h"

namespace {

// At most this many threads build one index.
constexpr int kMaxThreads = kMaxParts;

// How far ahead of the current suffix the lcp loop prefetches the slot it
// will write and, half as far ahead, the bytes it will compare.
constexpr int64_t kAhead = 32;

// Entries between two reports (and two looks at a stop) of a part.
constexpr int64_t kReportPiece = int64_t{1} << 20;

int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }

// The work of one part, body(from, to) over [from, to) in pieces, with
// `report` made after each piece on part 0 (t == 0); a part stops once
// `stop` is set, and part 0 sets it when the report asks. False once
// stopped.
template <typename Body>
bool InPieces(int64_t from, int64_t to, int t, const build_report* report,
              std::atomic<bool>* stop, const Body& body) {
  if (report == nullptr) {
    body(from, to);
    return true;
  }
  for (int64_t at = from; at < to; at += kReportPiece) {
    const int64_t end = to - at > kReportPiece ? at + kReportPiece : to;
    body(at, end);
    if (t == 0 && report_stops(report)) stop->store(true);
    if (stop->load(std::memory_order_relaxed)) return false;
  }
  return true;
}

// One level of a sparse table from the one below it: the minimum of two
// runs `half` apart, or of the one run where the second would start past
// the end.
void MinOfPairs(const int32_t* below, int32_t* level, int64_t count,
                int64_t half) {
  for (int64_t i = 0; i < count; i++) {
    level[i] = i + half < count ? Min(below[i], below[i + half]) : below[i];
  }
}

// rank[I[r]] = r for every slot r < n. Writing in slot order scatters over
// the whole rank array, and a file of repeated blocks sends whole runs of
// writes to the same cache set (copies a power of two apart); so the pairs
// (I[r], r) are first sorted by the top bits of I[r] into `pairs` (room for
// `capacity` pairs, as many passes as that takes), and each range of rank is
// then written while it stays in cache. `pairs` may be any scratch block.
// Reports through `report` as it goes; false when that asked to stop.
bool InvertSuffixArray(const int32_t* I, int64_t n, int32_t* rank,
                       int32_t* pairs, int64_t capacity,
                       const build_report* report, std::atomic<bool>* stop) {
  constexpr int kMaxBucketBits = 12;
  const int bits = 64 - __builtin_clzll(static_cast<uint64_t>(n));
  // Ranges of 2^18 positions (1 MiB of rank), but 256 to 4096 of them.
  int bucket_bits = bits - 18;
  bucket_bits = bucket_bits < 8 ? 8 : bucket_bits;
  bucket_bits = bucket_bits > kMaxBucketBits ? kMaxBucketBits : bucket_bits;
  const int shift = bits > bucket_bits ? bits - bucket_bits : 0;
  const int64_t buckets = int64_t{1} << bucket_bits;
  int32_t next[int64_t{1} << kMaxBucketBits];
  for (int64_t start = 0; start < n; start += capacity) {
    const int64_t end = n - start > capacity ? start + capacity : n;
    for (int64_t b = 0; b < buckets; b++) next[b] = 0;
    if (!InPieces(start, end, 0, report, stop, [&](int64_t lo, int64_t hi) {
          for (int64_t r = lo; r < hi; r++) next[I[r] >> shift]++;
        })) {
      return false;
    }
    int32_t offset = 0;
    for (int64_t b = 0; b < buckets; b++) {
      const int32_t c = next[b];
      next[b] = offset;
      offset += c;
    }
    if (!InPieces(start, end, 0, report, stop, [&](int64_t lo, int64_t hi) {
          for (int64_t r = lo; r < hi; r++) {
            const int32_t p = I[r];
            const int64_t k = next[p >> shift]++;
            pairs[2 * k] = p;
            pairs[2 * k + 1] = static_cast<int32_t>(r);
          }
        })) {
      return false;
    }
    if (!InPieces(0, end - start, 0, report, stop, [&](int64_t lo, int64_t hi) {
          for (int64_t k = lo; k < hi; k++)
            rank[pairs[2 * k]] = pairs[2 * k + 1];
        })) {
      return false;
    }
  }
  return true;
}

// One step of Kasai et al.: stores in lcp[rank[i]] the length of the
// prefix that the suffix at i shares with the one in the slot below, given
// in *h a length they are known to share (the previous step's result less
// one: walking the suffixes in text order, that length drops by at most one
// from one position to the next) and leaves the next step's in *h. Every
// suffix but the empty one (slot 0) has a neighbour below it.
// The prefetches look no further than `end`, where the part of the text
// that this thread walks ends: the slots beyond are another's to write.
inline void KasaiStep(const uint8_t* old, int64_t oldsize, const int32_t* rank,
                      int32_t* lcp, int64_t i, int64_t end, int64_t* h_io) {
  int64_t h = *h_io;
  if (i + kAhead < end) __builtin_prefetch(lcp + rank[i + kAhead], 1);
  if (i + kAhead / 2 < end) {
    int64_t p = lcp[rank[i + kAhead / 2]] + h;
    p = p < oldsize ? p : oldsize - 1;
    __builtin_prefetch(old + p);
  }
  const int64_t r = rank[i];
  const int64_t j = lcp[r];
  const int64_t limit = oldsize - (i > j ? i : j);
  // Byte by byte: the next position's loads then hang on a predicted branch
  // rather than on the loaded bytes.
  while (h < limit && old[i + h] == old[j + h]) h++;
  lcp[r] = static_cast<int32_t>(h);
  *h_io = h - (h > 0);
}

// KasaiStep over the text positions [from, to), in two halves side by side:
// two independent chains whose cache misses overlap. Each half starts from
// a known length of 0.
void KasaiRange(const uint8_t* old, int64_t oldsize, const int32_t* rank,
                int32_t* lcp, int64_t from, int64_t to) {
  const int64_t n = to - from;
  const int64_t mid = from + (n - n / 2);
  int64_t h0 = 0, h1 = 0;
  for (int64_t i = 0; i < n / 2; i++) {
    KasaiStep(old, oldsize, rank, lcp, from + i, mid, &h0);
    KasaiStep(old, oldsize, rank, lcp, mid + i, to, &h1);
  }
  if (mid - from > n / 2) KasaiStep(old, oldsize, rank, lcp, mid - 1, mid, &h0);
}

}  // namespace

int32_t lcp_index_build(struct lcp_index* index, const int32_t* I,
                        const uint8_t* old, int64_t oldsize, int threads,
                        struct bsdiff_stream* stream,
                        const struct build_report* report) {
  *index = lcp_index{};
  const int64_t n = oldsize + 1;
  const int64_t blocks = (n + lcp_index_block - 1) >> lcp_index_block_shift;
  const int64_t padded = blocks << lcp_index_block_shift;
  const int64_t groups =
      (blocks + lcp_index_group - 1) >> lcp_index_group_shift;
  const int levels = 64 - __builtin_clzll(static_cast<uint64_t>(groups));

  const struct lcp_index_blocks sizes = lcp_index_sizes(oldsize);
  auto* rank = static_cast<int32_t*>(stream->malloc(stream, sizes.rank));
  if (rank == nullptr) return -1;
  auto* lcp = static_cast<int32_t*>(stream->malloc(stream, sizes.lcp));
  if (lcp == nullptr) {
    stream->free(stream, rank);
    return -1;
  }
  auto* block_table =
      static_cast<int32_t*>(stream->malloc(stream, sizes.tables));
  if (block_table == nullptr) {
    stream->free(stream, lcp);
    stream->free(stream, rank);
    return -1;
  }
  int32_t* group_table = block_table + lcp_index_block_levels * blocks;

  // lcp[r] holds the start of the suffix in slot r - 1 until KasaiStep
  // overwrites it with the length they share, so that reading the one and
  // writing the other touch the same cache line.
  threads = threads < 1 ? 1 : (threads > kMaxThreads ? kMaxThreads : threads);
  std::atomic<bool> stop{false};
  if (threads == 1) {
    if (InvertSuffixArray(I, n, rank, lcp, padded / 2, report, &stop)) {
      lcp[0] = 0;
      InPieces(1, n, 0, report, &stop, [&](int64_t lo, int64_t hi) {
        for (int64_t r = lo; r < hi; r++) lcp[r] = I[r - 1];
      });
    }
  } else {
    // Many threads write the ranks straight, their stores overlapping: that
    // beats the one thread's sorted writes.
    RunParts(threads, [&](int t) {
      InPieces(PartStart(n, t, threads), PartStart(n, t + 1, threads), t,
               report, &stop, [&](int64_t lo, int64_t hi) {
                 for (int64_t r = lo; r < hi; r++) {
                   rank[I[r]] = static_cast<int32_t>(r);
                   lcp[r] = r > 0 ? I[r - 1] : 0;
                 }
               });
    });
  }
  // Every part of the text reads lcp and rank anywhere, but writes only the
  // slots of its own suffixes.
  if (!stop.load()) {
    RunParts(threads, [&](int t) {
      InPieces(PartStart(oldsize, t, threads),
               PartStart(oldsize, t + 1, threads), t, report, &stop,
               [&](int64_t lo, int64_t hi) {
                 KasaiRange(old, oldsize, rank, lcp, lo, hi);
               });
    });
  }
  if (stop.load()) {
    stream->free(stream, block_table);
    stream->free(stream, lcp);
    stream->free(stream, rank);
    return -1;
  }
  for (int64_t r = n; r < padded; r++) lcp[r] = INT32_MAX;

  RunParts(threads, [&](int t) {
    const int64_t end = PartStart(blocks, t + 1, threads);
    for (int64_t b = PartStart(blocks, t, threads); b < end; b++) {
      const int32_t* p = lcp + (b << lcp_index_block_shift);
      int32_t m = INT32_MAX;
      for (int64_t j = 0; j < lcp_index_block; j++) m = Min(m, p[j]);
      block_table[b] = m;
    }
  });
  for (int k = 1; k < lcp_index_block_levels; k++) {
    MinOfPairs(block_table + (k - 1) * blocks, block_table + k * blocks, blocks,
               int64_t{1} << (k - 1));
  }
  for (int64_t g = 0; g < groups; g++) {
    const int64_t end = (g + 1) << lcp_index_group_shift;
    int32_t m = INT32_MAX;
    for (int64_t b = g << lcp_index_group_shift; b < end && b < blocks; b++) {
      m = Min(m, block_table[b]);
    }
    group_table[g] = m;
  }
  for (int k = 1; k < levels; k++) {
    MinOfPairs(group_table + (k - 1) * groups, group_table + k * groups, groups,
               int64_t{1} << (k - 1));
  }

  index->rank = rank;
  index->lcp = lcp;
  index->block_table = block_table;
  index->group_table = group_table;
  index->blocks = blocks;
  index->groups = groups;
  index->oldsize = oldsize;
  return 0;
}

void lcp_index_free(struct lcp_index* index, struct bsdiff_stream* stream) {
  if (index->block_table != nullptr) stream->free(stream, index->block_table);
  if (index->lcp != nullptr) stream->free(stream, index->lcp);
  if (index->rank != nullptr) stream->free(stream, index->rank);
  *index = lcp_index{};
}
