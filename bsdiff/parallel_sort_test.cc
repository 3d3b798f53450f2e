#include "bsdiff/parallel_sort.h"

#include <divsufsort.h>
#include <divsufsort64.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bsdiff/stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Input {
  std::string name;
  Bytes bytes;
};

Bytes Random(size_t size, int symbols, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(size);
  for (auto& c : b) c = static_cast<uint8_t>(rng() % symbols);
  return b;
}

Bytes Periodic(size_t size, size_t period, uint32_t seed) {
  const Bytes unit = Random(period, 256, seed);
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = unit[i % period];
  return b;
}

// Runs of random bytes with random lengths up to `longest`.
Bytes Runs(size_t size, size_t longest, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < size) {
    const uint8_t c = static_cast<uint8_t>(rng() % 4);
    b.insert(b.end(), std::min(size - b.size(), 1 + rng() % longest), c);
  }
  return b;
}

// LMS substrings 1 2...2 1 and 1 2...2 3 1 with up to 40 twos, each many
// times: equal ones, and ones that differ at or just past each length the
// substrings are compared in at once.
Bytes Ladders(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b;
  for (size_t k = 0; k < count; ++k) {
    b.push_back(1);
    b.insert(b.end(), 1 + rng() % 40, 2);
    if (rng() % 2 == 0) b.push_back(3);
  }
  return b;
}

// The Fibonacci word: every prefix of it recurs, so the LMS substrings
// repeat and their suffixes need many doubling rounds.
Bytes Fibonacci(size_t size) {
  std::string a = "a", b = "ab";
  while (b.size() < size) {
    std::string c = b + a;
    a = b;
    b = c;
  }
  return Bytes(b.begin(), b.begin() + size);
}

// Random blocks, some of them repeated further on, some changed a little.
Bytes Repeats(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b = Random(4096, 256, seed);
  while (b.size() < size) {
    const size_t len = 1 + rng() % 3000;
    const size_t from = rng() % (b.size() - 1);
    for (size_t k = 0; k < len && from + k < b.size(); ++k) {
      b.push_back(rng() % 50 == 0 ? static_cast<uint8_t>(rng()) : b[from + k]);
    }
  }
  b.resize(size);
  return b;
}

// Long copies: a random block, random bytes, the block again with `changes`
// bytes changed at random, then each of `pieces` (offset, length) of the
// block once more, after random bytes. The suffixes of the copies stay tied
// in pairs (in threes within the pieces) for many doubling rounds.
Bytes Copies(size_t block, int changes,
             std::vector<std::pair<size_t, size_t>> pieces, uint32_t seed) {
  std::mt19937 rng(seed);
  const Bytes a = Random(block, 256, seed);
  Bytes b = a;
  Bytes gap = Random(1000, 256, seed + 1);
  b.insert(b.end(), gap.begin(), gap.end());
  Bytes copy = a;
  for (int k = 0; k < changes; ++k) copy[rng() % block] ^= 0x5a;
  b.insert(b.end(), copy.begin(), copy.end());
  for (const auto& [offset, length] : pieces) {
    b.insert(b.end(), gap.begin(), gap.begin() + 100);
    b.insert(b.end(), a.begin() + offset, a.begin() + offset + length);
  }
  return b;
}

std::vector<Input> Inputs() {
  std::vector<Input> in;
  in.push_back({"empty", {}});
  in.push_back({"one byte", {7}});
  in.push_back({"two equal", {3, 3}});
  in.push_back({"rising", {1, 2}});
  in.push_back({"falling", {2, 1}});
  in.push_back({"valley", {2, 1, 2, 1, 3}});
  for (size_t size : {1, 2, 3, 63, 64, 65, 1000, 100000}) {
    in.push_back({"zeros " + std::to_string(size), Bytes(size, 0)});
    in.push_back({"255s " + std::to_string(size), Bytes(size, 255)});
  }
  uint32_t seed = 1;
  for (int symbols : {1, 2, 4, 256}) {
    for (size_t size : {size_t{255}, size_t{256}, size_t{257}, size_t{4095},
                        size_t{4096}, size_t{4097}, size_t{65535},
                        size_t{65536}, size_t{65537}, size_t{1} << 20}) {
      in.push_back({"alphabet " + std::to_string(symbols) + " size " +
                        std::to_string(size),
                    Random(size, symbols, seed++)});
    }
  }
  for (size_t period : {1, 2, 3, 7, 64, 1000, 65536}) {
    in.push_back(
        {"period " + std::to_string(period), Periodic(300000, period, seed++)});
  }
  in.push_back({"ab repeated", Periodic(100001, 2, 0)});
  in.push_back({"short runs", Runs(200000, 5, seed++)});
  in.push_back({"long runs", Runs(200000, 5000, seed++)});
  in.push_back({"fibonacci", Fibonacci(250000)});
  in.push_back({"repeated blocks", Repeats(1 << 21, seed++)});
  in.push_back({"twins at the end", Copies(150000, 0, {}, seed++)});
  in.push_back({"twins with changes", Copies(150000, 4, {}, seed++)});
  in.push_back({"twins and triplets",
                Copies(150000, 2, {{20000, 30000}, {90000, 5000}}, seed++)});
  Bytes falling(70000);
  for (size_t i = 0; i < falling.size(); ++i) falling[i] = 255 - i % 256;
  in.push_back({"falling saw", falling});
  Bytes rising(70000);
  for (size_t i = 0; i < rising.size(); ++i) rising[i] = i % 256;
  in.push_back({"rising saw", rising});
  in.push_back({"substrings of every length", Ladders(5000, seed++)});
  return in;
}

template <typename Idx>
std::vector<Idx> Reference(const Bytes& b);

// 5-byte entries: libdivsufsort's 64-bit array.
template <>
std::vector<index40> Reference(const Bytes& b) {
  const std::vector<int64_t> wide = Reference<int64_t>(b);
  return std::vector<index40>(wide.begin(), wide.end());
}

template <typename Idx>
std::vector<Idx> Reference(const Bytes& b) {
  std::vector<Idx> sa(b.size() + 1);
  sa[0] = static_cast<Idx>(b.size());
  if (!b.empty()) {
    int r;
    if constexpr (sizeof(Idx) == 4) {
      r = divsufsort(b.data(), sa.data() + 1, static_cast<int32_t>(b.size()));
    } else {
      r = divsufsort64(b.data(), sa.data() + 1, static_cast<int64_t>(b.size()));
    }
    EXPECT_EQ(r, 0);
  }
  return sa;
}

template <typename Idx>
void ExpectSameAsLibdivsufsort() {
  for (const Input& input : Inputs()) {
    const std::vector<Idx> want = Reference<Idx>(input.bytes);
    // More threads than work on the small inputs.
    for (int threads : {1, 2, 3, 5, 8, 64}) {
      if (threads == 64 && input.bytes.size() > 300) continue;
      std::vector<Idx> got(input.bytes.size() + 1, -7);
      const parallel_sort_options options{threads, nullptr, nullptr, 1,
                                          nullptr, nullptr, nullptr};
      ASSERT_EQ(parallel_suffix_sort(input.bytes.data(),
                                     static_cast<int64_t>(input.bytes.size()),
                                     got.data(), &options),
                0)
          << input.name << ", " << threads << " threads";
      ASSERT_EQ(std::vector<int64_t>(got.begin(), got.end()),
                std::vector<int64_t>(want.begin(), want.end()))
          << input.name << ", " << threads << " threads";
    }
  }
}

TEST(ParallelSortTest, SameAsLibdivsufsortNarrow) {
  ExpectSameAsLibdivsufsort<int32_t>();
}

TEST(ParallelSortTest, SameAsLibdivsufsortWide) {
  ExpectSameAsLibdivsufsort<int64_t>();
}

TEST(ParallelSortTest, SameAsLibdivsufsortPacked) {
  ExpectSameAsLibdivsufsort<index40>();
}

// A memory whose blocks add up: the sort's own stays within one byte per
// old byte at the thread counts that parallel_sort_threads picks.
uint64_t taken = 0;
void* CountingMalloc(void*, uint64_t size) {
  taken += size;
  return std::malloc(size);
}
void* FailingMalloc(void*, uint64_t) { return nullptr; }
void Free(void*, void* p) { std::free(p); }

template <typename Idx>
void ExpectAtMostOneBytePerOldByte(int64_t size) {
  const Bytes b = Random(size, 256, 99);
  for (int available : {2, 3, 4, 64}) {
    const int threads = parallel_sort_threads(size, available, sizeof(Idx));
    ASSERT_GE(threads, 2) << size << " bytes, " << sizeof(Idx)
                          << "-byte entries";
    taken = 0;
    const parallel_sort_options options{threads, CountingMalloc, Free,   1,
                                        nullptr, nullptr,        nullptr};
    std::vector<Idx> sa(size + 1);
    ASSERT_EQ(parallel_suffix_sort(b.data(), size, sa.data(), &options), 0);
    EXPECT_LE(taken, static_cast<uint64_t>(size))
        << sizeof(Idx) << "-byte entries, " << threads << " threads";
  }
}

TEST(ParallelSortTest, TakesAtMostOneBytePerOldByte) {
  ExpectAtMostOneBytePerOldByte<int32_t>(int64_t{4} << 20);
  ExpectAtMostOneBytePerOldByte<int64_t>(int64_t{12} << 20);
}

// Without its working memory the sort says so, and libdivsufsort can then
// sort into the same array.
TEST(ParallelSortTest, ReportsMissingMemory) {
  const Bytes b = Random(100000, 256, 5);
  const parallel_sort_options options{4,       FailingMalloc, Free,   1,
                                      nullptr, nullptr,       nullptr};
  std::vector<int32_t> sa(b.size() + 1);
  EXPECT_EQ(parallel_suffix_sort(b.data(), static_cast<int64_t>(b.size()),
                                 sa.data(), &options),
            -1);
  std::vector<int64_t> wide(b.size() + 1);
  EXPECT_EQ(parallel_suffix_sort(b.data(), static_cast<int64_t>(b.size()),
                                 wide.data(), &options),
            -1);
  sa[0] = static_cast<int32_t>(b.size());
  ASSERT_EQ(divsufsort(b.data(), sa.data() + 1, static_cast<int32_t>(b.size())),
            0);
  EXPECT_EQ(sa, Reference<int32_t>(b));
}

TEST(ParallelSortTest, ChoosesLibdivsufsortOnFewThreadsAndSmallInputs) {
  struct Case {
    int64_t size;
    int available, entry_bytes, want;
  };
  const Case cases[] = {
      {int64_t{1} << 30, 1, 4, 0},
      {int64_t{1} << 30, 2, 8, 2},
      {int64_t{1} << 30, 3, 4, 3},
      {1000, 15, 4, 0},
      {(int64_t{4} << 20) - 1, 15, 4, 0},
      {int64_t{1} << 30, 4, 4, 4},
      {int64_t{1} << 30, 15, 8, 15},
      {int64_t{16} << 20, 15, 4, 15},
      {int64_t{16} << 20, 40, 4, 16},
      {int64_t{4} << 20, 15, 8, 2},  // only two threads' counters fit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parallel_sort_threads(c.size, c.available, c.entry_bytes), c.want)
        << c.size << " bytes, " << c.available << " threads";
  }
}

// Inputs that libdivsufsort sorts faster are handed back, unless the sort
// is told to go on; either way nothing is left running.
TEST(ParallelSortTest, GivesWayOnRunsAndRepetitiveText) {
  const std::vector<Input> inputs = {
      {"zeros", Bytes(1 << 20, 0)},
      {"falling saw",
       [] {
         Bytes b(1 << 20);
         for (size_t i = 0; i < b.size(); ++i) b[i] = 255 - i % 256;
         return b;
       }()},
      {"period 1000", Periodic(1 << 20, 1000, 3)},
      {"ab repeated", Periodic(1 << 20, 2, 6)},
      {"triplets",
       [] {
         const Bytes a = Random(350000, 256, 4);
         Bytes b;
         for (int k = 0; k < 3; ++k) b.insert(b.end(), a.begin(), a.end());
         return b;
       }()},
  };
  for (const Input& input : inputs) {
    std::vector<int32_t> sa(input.bytes.size() + 1);
    const parallel_sort_options options{4,       nullptr, nullptr, 0,
                                        nullptr, nullptr, nullptr};
    EXPECT_EQ(parallel_suffix_sort(input.bytes.data(),
                                   static_cast<int64_t>(input.bytes.size()),
                                   sa.data(), &options),
              1)
        << input.name;
  }
  // Random bytes, long copies in pairs (their order follows from where
  // they end), long copies on 8 threads, where going on pays, and a short
  // stretch repeated with changes, whose few names fit in bytes.
  Bytes edited = Periodic(1 << 20, 61, 7);
  for (size_t i = 0; i < edited.size(); i += 9973) edited[i] ^= 0x21;
  for (const auto& [text, threads] :
       {std::pair{Random(1 << 20, 256, 8), 4},
        std::pair{Copies(1 << 19, 0, {}, 5), 4}, std::pair{inputs[4].bytes, 8},
        std::pair{edited, 4}}) {
    std::vector<int32_t> sa(text.size() + 1);
    const parallel_sort_options options{threads, nullptr, nullptr, 0,
                                        nullptr, nullptr, nullptr};
    ASSERT_EQ(
        parallel_suffix_sort(text.data(), static_cast<int64_t>(text.size()),
                             sa.data(), &options),
        0);
    EXPECT_EQ(sa, Reference<int32_t>(text));
  }
}

// The reports of the sort: `done` never falls and ends at n, the array is
// the same as without them; and asked to stop at any report, the sort
// stops (2) with every thread joined, before its end unless asked there.
struct Reports {
  int64_t calls = 0, stop_at = 0, last = -1, total = 0, asked_at = -1;
  bool fell = false;
};

int32_t Count(void* opaque, int32_t stage, int64_t done, int64_t total) {
  auto* r = static_cast<Reports*>(opaque);
  EXPECT_EQ(stage, bsdiff_stage_sorting);
  r->fell |= done < r->last;
  r->last = done;
  r->total = total;
  if (++r->calls != r->stop_at) return 0;
  r->asked_at = done;
  return 1;
}

TEST(ParallelSortTest, ReportsAndStopsWhenAsked) {
  const std::vector<Input> inputs = {
      {"random", Random(1 << 20, 256, 21)},
      {"fibonacci", Fibonacci(1 << 19)},
      {"repeated blocks", Repeats(1 << 20, 22)},
      {"twins", Copies(1 << 18, 3, {{1000, 50000}}, 23)},
  };
  for (const Input& input : inputs) {
    const auto n = static_cast<int64_t>(input.bytes.size());
    const std::vector<int32_t> want = Reference<int32_t>(input.bytes);
    for (int threads : {2, 4, 9}) {
      const std::string what =
          input.name + ", " + std::to_string(threads) + " threads";
      Reports free_run;
      const parallel_sort_options options{threads, nullptr,   nullptr, 1,
                                          Count,   &free_run, nullptr};
      std::vector<int32_t> sa(input.bytes.size() + 1);
      ASSERT_EQ(
          parallel_suffix_sort(input.bytes.data(), n, sa.data(), &options), 0)
          << what;
      EXPECT_EQ(sa, want) << what;
      EXPECT_FALSE(free_run.fell) << what;
      EXPECT_EQ(free_run.last, n) << what;
      EXPECT_EQ(free_run.total, n) << what;
      for (int64_t stop_at : {1, 2, 3, 5, 9, 17, 33, 65, 129, 257}) {
        Reports r;
        r.stop_at = stop_at;
        const parallel_sort_options stopping{threads, nullptr, nullptr, 1,
                                             Count,   &r,      nullptr};
        const int32_t got =
            parallel_suffix_sort(input.bytes.data(), n, sa.data(), &stopping);
        if (r.calls < stop_at) continue;  // the run reported less often
        if (got == 0) {
          // Asked at its very last report, when nothing was left to stop.
          EXPECT_EQ(r.last, n) << what << ", stopped at " << stop_at;
          EXPECT_EQ(sa, want) << what << ", stopped at " << stop_at;
        } else {
          EXPECT_EQ(got, 2) << what << ", stopped at " << stop_at;
          // Short of the end, unless asked there; asked at the first
          // report, within step 1.
          if (r.asked_at < n) {
            EXPECT_LT(r.last, n) << what << ", stopped at " << stop_at;
          }
          if (stop_at == 1) {
            EXPECT_LE(r.last, n * 3 / 20) << what;
          }
        }
      }
    }
  }
}

}  // namespace
