#include "bsdiff/memory_need.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "bsdiff/bsdiff.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Counts what the engine holds through its stream, and the most at once.
struct Counting {
  static inline uint64_t live = 0, peak = 0;
  static inline std::map<void*, uint64_t> blocks;
  static void* Malloc(bsdiff_stream*, uint64_t size) {
    void* p = std::malloc(size > 0 ? size : 1);
    if (p == nullptr) return nullptr;
    blocks[p] = size;
    live += size;
    if (live > peak) peak = live;
    return p;
  }
  static void Free(bsdiff_stream*, void* p) {
    live -= blocks[p];
    blocks.erase(p);
    std::free(p);
  }
  static int32_t Write(bsdiff_stream*, const void*, int32_t) { return 0; }
};

// An old file and a new one made of it: pieces moved and changed, and some
// bytes of no match.
void MakePair(size_t n, Bytes* old, Bytes* nw) {
  std::mt19937_64 rng(n);
  old->resize(n);
  for (auto& b : *old) b = static_cast<uint8_t>(rng() % 64);
  *nw = *old;
  for (size_t i = 0; i + 100 < nw->size(); i += 997) (*nw)[i] ^= 0x55;
  if (n > 4096) {
    std::rotate(nw->begin(), nw->begin() + n / 3, nw->end());
    for (size_t i = 0; i < 2000; i++) (*nw)[i] = static_cast<uint8_t>(rng());
  }
}

// The peak of the blocks the engine takes is the one computed, exactly, on
// a table of sizes (the parallel sort and the deeper tables from 4 MiB on),
// the three widths of entries (4, 5 and 8 bytes) and several thread counts:
// with every structure forced (the
// lcp index and the filter from the first search), with plain searches
// (neither), and through the plain sort.
TEST(MemoryNeedTest, AllocationsPeakWhereComputed) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{3000}, size_t{5} << 20}) {
    Bytes old, nw;
    MakePair(n, &old, &nw);
    for (int wide = 0; wide < 3; wide++) {
      for (int threads : {1, 2, 3, 4, 8}) {
        for (int mode = 0; mode < 3; mode++) {
          if (n > 4096 && mode == 2 && threads > 1) continue;  // slow, once
          SCOPED_TRACE(testing::Message()
                       << "n " << n << " wide " << wide << " threads "
                       << threads << " mode " << mode);
          bsdiff_options options;
          bsdiff_default_options(&options);
          options.threads = threads;
          if (wide > 0) options.narrow_limit = 0;
          if (wide > 1) options.packed_limit = 0;
          options.index_ratio = kBsdiffAtOnce;
          options.grams_after = kBsdiffAtOnce;
          if (mode == 1) options.plain_search = 1;
          if (mode == 2) options.fail_fast_sort = 1;
          bsdiff_need need;
          bsdiff_memory_need(static_cast<int64_t>(old.size()),
                             static_cast<int64_t>(nw.size()), &options, &need);

          Counting::live = Counting::peak = 0;
          bsdiff_stream stream{nullptr, Counting::Malloc, Counting::Free,
                               Counting::Write};
          ASSERT_EQ(bsdiff_with_options(old.data(), old.size(), nw.data(),
                                        nw.size(), &stream, &options),
                    0);
          EXPECT_EQ(Counting::live, 0u);
          // The lcp index and the filter are built where the scan's
          // searches call for them: the peak is one of four.
          bool matched = false;
          for (uint64_t built : {uint64_t{0}, need.lcp_index, need.gram_filter,
                                 need.lcp_index + need.gram_filter}) {
            matched |= Counting::peak == std::max(need.sort, need.scan + built);
          }
          EXPECT_TRUE(matched)
              << Counting::peak << " sort " << need.sort << " scan "
              << need.scan << " lcp " << need.lcp_index << " filter "
              << need.gram_filter;
          EXPECT_EQ(need.peak, std::max(need.sort, need.scan));
          if (mode == 1) {
            EXPECT_EQ(need.lcp_index + need.gram_filter, 0u);
          }
          if (wide) {
            EXPECT_EQ(need.lcp_index, 0u);
          }
        }
      }
    }
  }
}

}  // namespace
