// Longest common prefixes between suffixes of the old bytes, looked up by
// their slots in the suffix array.
//
// The index holds the rank of every suffix (the inverse of the suffix array),
// the lcp array (lcp[r] is the length of the prefix that the suffixes in slots
// r - 1 and r share) and a range-minimum structure over the lcp array, so
// that the prefix shared by any two suffixes is one lookup. Plain C-style
// code like the rest of the engine: no state outside the record, every block
// from the stream's allocator.
//
// The range-minimum structure, for n = oldsize + 1 entries:
//   - the lcp array is cut into blocks of 32 entries; block_table level k
//     (k = 0 to 3) holds, for each block, the minimum over 2^k blocks from it
//     on: 4 levels * 4 bytes per 32 entries, 0.5 bytes per entry;
//   - 16 blocks make a group of 512 entries; group_table is a sparse table
//     over the groups, level k the minimum over 2^k groups from each group
//     on, levels 0 to floor(log2(groups)): 4 bytes per group and level, at
//     most 0.18 bytes per entry (23 levels at n = 2^31).
// That is 16 * blocks + 4 * groups * levels bytes, at most 0.68 bytes per
// entry. With rank and lcp (4 bytes per entry each, lcp padded to a whole
// block) the index takes at most 8.68 * n + 128 bytes.
//
// A lookup reads the two blocks of lcp at the ends of the range, masked to
// the range, four entries of block_table for the whole blocks in between
// and, for ranges longer than 16 blocks, two of group_table. It allocates
// nothing, runs in constant time, and its loads do not depend on each other,
// so that their cache misses overlap.
#ifndef BSDIFF_LCP_INDEX_H_
#define BSDIFF_LCP_INDEX_H_

#include <cstdint>
#include <cstring>

#include "bsdiff/stream.h"

struct build_report;  // run_parts.h

// Entries per block and blocks per group, as powers of two. Two lookups in
// the top level of block_table (lcp_index_group / 2 blocks) cover a group.
constexpr int lcp_index_block_shift = 5;
constexpr int lcp_index_group_shift = 4;
constexpr int64_t lcp_index_block = int64_t{1} << lcp_index_block_shift;
constexpr int64_t lcp_index_group = int64_t{1} << lcp_index_group_shift;
constexpr int lcp_index_block_levels = lcp_index_group_shift;

struct lcp_index {
  // rank[p] is the slot of the suffix at p: I[rank[p]] == p. oldsize + 1
  // entries.
  int32_t* rank;
  // lcp[r] = lcp(suffix at I[r - 1], suffix at I[r]) for r >= 1; lcp[0] = 0.
  // oldsize + 1 entries, padded with INT32_MAX to a whole block.
  int32_t* lcp;
  // block_table[k * blocks + b]: minimum of lcp over blocks b to
  // b + 2^k - 1 (those of them that exist), k < lcp_index_block_levels.
  int32_t* block_table;
  // group_table[k * groups + g]: minimum of lcp over groups g to
  // g + 2^k - 1 (those that exist). Shares one allocation with block_table.
  int32_t* group_table;
  int64_t blocks;
  int64_t groups;
  int64_t oldsize;
};

// The three blocks lcp_index_build takes for `oldsize` old bytes, in bytes:
// rank, lcp (padded to a whole block) and the two tables.
struct lcp_index_blocks {
  uint64_t rank, lcp, tables;
};
inline struct lcp_index_blocks lcp_index_sizes(int64_t oldsize) {
  const int64_t n = oldsize + 1;
  const int64_t blocks = (n + lcp_index_block - 1) >> lcp_index_block_shift;
  const int64_t groups =
      (blocks + lcp_index_group - 1) >> lcp_index_group_shift;
  const int levels = 64 - __builtin_clzll(static_cast<uint64_t>(groups));
  const int64_t tables = lcp_index_block_levels * blocks + levels * groups;
  return {
      static_cast<uint64_t>(n) * sizeof(int32_t),
      static_cast<uint64_t>(blocks << lcp_index_block_shift) * sizeof(int32_t),
      static_cast<uint64_t>(tables) * sizeof(int32_t)};
}

// Builds the index of `old` from its suffix array `I` (oldsize + 1 entries,
// I[0] == oldsize), taking three blocks through stream->malloc, on the
// calling thread: rank, lcp, then one for block_table and group_table.
// Returns 0, or -1 when a malloc returned null or `report` (null for none),
// made on the calling thread every MiB or so of its work, asked to stop;
// everything already taken has then been given back through stream->free
// and the record holds no block.
// The lcp array is built in linear time (Kasai et al.). The work runs on
// `threads` threads, the caller's included (at most 64), all joined before
// the call returns; the index is the same whatever the number. On one
// thread the build takes 16 KiB of machine stack, and the lcp block serves
// as scratch space for inverting the suffix array.
// REQUIRES: 0 <= oldsize < 2^31, `I` the suffix array of `old` as
// suffix_sort() builds it, threads >= 1.
int32_t lcp_index_build(struct lcp_index* index, const int32_t* I,
                        const uint8_t* old, int64_t oldsize, int threads,
                        struct bsdiff_stream* stream,
                        const struct build_report* report = nullptr);

// Gives every block of the index back through stream->free and leaves the
// record empty. Safe on an empty record.
void lcp_index_free(struct lcp_index* index, struct bsdiff_stream* stream);

// Masks for a block: entry 32 + j - from is 0 when j >= from and entry
// 63 + j - to is 0 when j <= to, INT32_MAX otherwise (j, from, to < 32). An
// lcp value or'ed with INT32_MAX is INT32_MAX, so masking costs an or.
inline constexpr int32_t lcp_index_mask[96] = {
    INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX,
    INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX,
    INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX,
    INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX,
    INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, 0,         0,         0,
    0,         0,         0,         0,         0,         0,         0,
    0,         0,         0,         0,         0,         0,         0,
    0,         0,         0,         0,         0,         0,         0,
    0,         0,         0,         0,         0,         0,         0,
    0,         INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX,
    INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX,
    INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX,
    INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX,
    INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};

// Four lanes: one SSE2 register.
typedef int32_t lcp_index_lanes __attribute__((vector_size(16)));

static inline lcp_index_lanes lcp_index_load(const int32_t* p) {
  lcp_index_lanes v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

static inline int32_t lcp_index_min2(int32_t a, int32_t b) {
  return a < b ? a : b;
}

// Minimum of block[j] over from <= j <= to (0 <= from, to < 32); reads the
// whole block.
static inline int32_t lcp_index_block_min(const int32_t* block, int64_t from,
                                          int64_t to) {
  static_assert(lcp_index_block == 32, "masks are for blocks of 32");
  const int32_t* above = lcp_index_mask + 32 - from;
  const int32_t* below = lcp_index_mask + 63 - to;
  lcp_index_lanes m =
      lcp_index_load(block) | lcp_index_load(above) | lcp_index_load(below);
  for (int j = 4; j < 32; j += 4) {
    const lcp_index_lanes v = lcp_index_load(block + j) |
                              lcp_index_load(above + j) |
                              lcp_index_load(below + j);
    const lcp_index_lanes less = v < m;
    m = (v & less) | (m & ~less);
  }
  return lcp_index_min2(lcp_index_min2(m[0], m[1]), lcp_index_min2(m[2], m[3]));
}

// The length of the longest common prefix of the suffixes in slots a and b:
// the minimum of lcp over (min(a, b), max(a, b)].
// REQUIRES: a != b, both in [0, oldsize].
static inline int64_t lcp_index_between(const struct lcp_index* index,
                                        int64_t a, int64_t b) {
  const int64_t lo = (a < b ? a : b) + 1;
  const int64_t hi = a < b ? b : a;
  const int64_t mask = lcp_index_block - 1;
  const int64_t bl = lo >> lcp_index_block_shift;
  const int64_t br = hi >> lcp_index_block_shift;
  const int32_t* left = index->lcp + (bl << lcp_index_block_shift);
  if (bl == br) return lcp_index_block_min(left, lo & mask, hi & mask);
  // The table lookups come first so that their loads start first.
  int32_t m = INT32_MAX;
  const int64_t count = br - bl - 1;  // whole blocks bl + 1 to br - 1
  if (count > 0) {
    constexpr int64_t kTop = lcp_index_group / 2;
    const int32_t* top =
        index->block_table + (lcp_index_block_levels - 1) * index->blocks;
    if (count > lcp_index_group) {
      // The two windows of a group's length at the ends of the range cover
      // every block outside the whole groups gl to gr in between, if any.
      m = lcp_index_min2(lcp_index_min2(top[bl + 1], top[bl + 1 + kTop]),
                         lcp_index_min2(top[br - 2 * kTop], top[br - kTop]));
      const int64_t gl = (bl + lcp_index_group) >> lcp_index_group_shift;
      const int64_t gr = (br >> lcp_index_group_shift) - 1;
      if (gl <= gr) {
        const int k = 63 - __builtin_clzll(static_cast<uint64_t>(gr - gl + 1));
        const int32_t* level = index->group_table + k * index->groups;
        m = lcp_index_min2(
            m, lcp_index_min2(level[gl], level[gr - (int64_t{1} << k) + 1]));
      }
    } else {
      int k = 63 - __builtin_clzll(static_cast<uint64_t>(count));
      k = k < lcp_index_block_levels - 1 ? k : lcp_index_block_levels - 1;
      const int32_t* level = index->block_table + k * index->blocks;
      m = lcp_index_min2(level[bl + 1], level[br - (int64_t{1} << k)]);
    }
  }
  const int32_t* right = index->lcp + (br << lcp_index_block_shift);
  m = lcp_index_min2(m, lcp_index_block_min(left, lo & mask, mask));
  return lcp_index_min2(m, lcp_index_block_min(right, 0, hi & mask));
}

#endif  // BSDIFF_LCP_INDEX_H_
