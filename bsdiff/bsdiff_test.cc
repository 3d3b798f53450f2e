#include "bsdiff/bsdiff.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bsdiff/bspatch.h"
#include "bsdiff/parallel_sort.h"
#include "bsdiff/qsufsort.h"
#include "bsdiff/record.h"
#include "bsdiff/scan.h"
#include "bsdiff/scan_segments.h"
#include "bsdiff/search.h"
#include "bsdiff/suffix_sort.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The pieces one after the other.
Bytes Join(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const Bytes& p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Shaped like file-system images: blocks of data copied between runs of
// zeros, some blocks repeated at block-aligned offsets. In the new one the
// blocks move, one changes, a run of zeros grows past every old one and the
// zeros at the end (free space) grow; `tail` zeros end the old one.
std::pair<Bytes, Bytes> ImageLike(std::mt19937_64& rng, size_t block,
                                  size_t tail) {
  auto data = [&] {
    Bytes b(block);
    for (auto& x : b) x = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
    return b;
  };
  const Bytes a = data(), b = data(), c = data();
  Bytes c2 = c;
  c2[block / 2] ^= 0x5A;
  const Bytes old = Join({a, Bytes(3 * block, 0), b, a, a, Bytes(block, 0), c,
                          b, Bytes(2 * block, 0), a, Bytes(tail, 0)});
  const Bytes nb =
      Join({a, Bytes(4 * block, 0), c2, b, a, Bytes(block, 0), a, b,
            Bytes(block / 2, 0), b, Bytes(tail + 3 * block, 0)});
  return {old, nb};
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// ---------------------------------------------------------------------------
// Suffix sorting
// ---------------------------------------------------------------------------

// Every suffix start, sorted by direct comparison of the suffixes.
std::vector<int64_t> NaiveSuffixArray(const Bytes& old) {
  const int64_t n = static_cast<int64_t>(old.size());
  std::vector<int64_t> sa(n + 1);
  for (int64_t i = 0; i <= n; i++) sa[i] = i;
  std::sort(sa.begin(), sa.end(), [&](int64_t a, int64_t b) {
    return std::lexicographical_compare(old.begin() + a, old.end(),
                                        old.begin() + b, old.end());
  });
  return sa;
}

// Checks in linear time that `I` is the suffix array of `old`: a permutation
// with the empty suffix first, in which each neighbouring pair either differs
// in its first byte in the right direction or ties there and has its two
// one-shorter suffixes in the right order.
::testing::AssertionResult IsSuffixArray(const Bytes& old,
                                         const std::vector<int64_t>& I) {
  const int64_t n = static_cast<int64_t>(old.size());
  if (static_cast<int64_t>(I.size()) != n + 1) {
    return ::testing::AssertionFailure() << "wrong size";
  }
  std::vector<int64_t> rank(n + 1, -1);
  for (int64_t r = 0; r <= n; r++) {
    if (I[r] < 0 || I[r] > n || rank[I[r]] != -1) {
      return ::testing::AssertionFailure() << "not a permutation at slot " << r;
    }
    rank[I[r]] = r;
  }
  if (I[0] != n) return ::testing::AssertionFailure() << "I[0] != oldsize";
  for (int64_t r = 1; r < n; r++) {
    const int64_t a = I[r], b = I[r + 1];
    if (old[a] < old[b]) continue;
    if (old[a] == old[b] && rank[a + 1] < rank[b + 1]) continue;
    return ::testing::AssertionFailure()
           << "slots " << r << " and " << r + 1 << " out of order";
  }
  return ::testing::AssertionSuccess();
}

// Fills both arrays with garbage, sorts, and checks that I and V are inverse
// permutations with the empty suffix at slot 0.
struct Sorted {
  std::vector<int64_t> I, V;
};

Sorted Sort(const Bytes& old, std::mt19937_64& rng) {
  const int64_t n = static_cast<int64_t>(old.size());
  Sorted s{std::vector<int64_t>(n + 1), std::vector<int64_t>(n + 1)};
  for (auto& x : s.I) x = static_cast<int64_t>(rng());
  for (auto& x : s.V) x = static_cast<int64_t>(rng() % 7) - 3;
  qsufsort(s.I.data(), s.V.data(), old.data(), n);
  for (int64_t p = 0; p <= n; p++) {
    EXPECT_GE(s.V[p], 0);
    EXPECT_LE(s.V[p], n);
    if (s.V[p] < 0 || s.V[p] > n) return s;
    EXPECT_EQ(s.I[s.V[p]], p) << "p = " << p;
  }
  for (int64_t r = 0; r <= n; r++) {
    EXPECT_GE(s.I[r], 0);
    if (s.I[r] < 0 || s.I[r] > n) return s;
    EXPECT_EQ(s.V[s.I[r]], r) << "r = " << r;
  }
  return s;
}

struct SortCase {
  const char* name;
  Bytes old;
  std::vector<int64_t> want;
};

TEST(QsufsortTest, KnownArrays) {
  Bytes equal(1000, 'z');
  std::vector<int64_t> equal_want;
  for (int64_t p = 1000; p >= 0; p--) equal_want.push_back(p);
  // All bytes different and none of them 0: listed by ascending value.
  const Bytes distinct = {200, 3, 77, 1, 255, 9, 128, 2};
  const SortCase cases[] = {
      {"empty", {}, {0}},
      {"one byte", {'q'}, {1, 0}},
      {"one zero byte", {0}, {1, 0}},
      {"banana", B("banana"), {6, 5, 3, 1, 0, 4, 2}},
      {"unsigned bytes", {0x80, 0x01}, {2, 1, 0}},
      {"prefix first", B("abab"), {4, 2, 0, 3, 1}},
      {"equal bytes", equal, equal_want},
      {"distinct", distinct, {8, 3, 7, 1, 5, 2, 6, 0, 4}},
      {"zero then descending",
       {0x00, 0x64, 0x63, 0x62, 0x61},
       {5, 0, 4, 3, 2, 1}},
  };
  std::mt19937_64 rng(1);
  for (const SortCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Twice, from different garbage: the result may not depend on it.
    for (int round = 0; round < 2; round++) {
      Sorted s = Sort(c.old, rng);
      EXPECT_EQ(s.I, c.want);
    }
  }
  Sorted s = Sort(equal, rng);
  for (int64_t p = 0; p <= 1000; p++) ASSERT_EQ(s.V[p], 1000 - p);
}

TEST(QsufsortTest, MatchesNaiveSortOnRandomBuffers) {
  std::mt19937_64 rng(20240601);
  for (int alphabet : {1, 2, 4, 256}) {
    for (int round = 0; round < 1000; round++) {
      const int64_t n = static_cast<int64_t>(rng() % 320);
      Bytes old(n);
      // Small alphabets sit at both ends of the byte range and around 0x80,
      // so that signedness mistakes show.
      const uint8_t base =
          static_cast<uint8_t>(round % 3 == 0   ? 0
                               : round % 3 == 1 ? 0x7E
                                                : 0x100 - alphabet);
      for (auto& b : old) b = static_cast<uint8_t>(base + rng() % alphabet);
      SCOPED_TRACE("alphabet " + std::to_string(alphabet) + " n " +
                   std::to_string(n));
      Sorted s = Sort(old, rng);
      ASSERT_EQ(s.I, NaiveSuffixArray(old));
    }
  }
}

// Repetitive shapes whose groups stay large for many passes and whose keys
// point back into the group being split.
TEST(QsufsortTest, RepetitiveBuffers) {
  std::mt19937_64 rng(7);
  std::vector<Bytes> inputs;
  for (size_t size : {1500u, 20000u}) {
    for (int period : {1, 2, 3, 7, 16, 17, 100}) {
      Bytes unit(period);
      for (auto& b : unit) b = static_cast<uint8_t>(rng());
      Bytes old;
      while (old.size() < size) old.insert(old.end(), unit.begin(), unit.end());
      inputs.push_back(old);
      old[old.size() / 2] ^= 1;  // one break in the period
      inputs.push_back(old);
    }
  }
  Bytes runs;
  for (int i = 0; i < 60; i++) runs.insert(runs.end(), rng() % 200, rng() % 3);
  inputs.push_back(runs);
  for (const Bytes& old : inputs) {
    Sorted s = Sort(old, rng);
    ASSERT_TRUE(IsSuffixArray(old, s.I)) << "size " << old.size();
    if (old.size() <= 2000) {
      ASSERT_EQ(s.I, NaiveSuffixArray(old));
    }
  }
}

// The fast sort at both entry widths against the plain sort.
TEST(SuffixSortTest, EqualsThePlainSort) {
  std::mt19937_64 rng(99);
  std::vector<std::pair<std::string, Bytes>> inputs = {
      {"empty", {}},
      {"one byte", {'q'}},
      {"one zero byte", {0}},
      {"banana", B("banana")},
      {"unsigned bytes", {0x80, 0x01}},
      {"prefix first", B("abab")},
      {"zero then descending", {0x00, 0x64, 0x63, 0x62, 0x61}},
      {"equal bytes", Bytes(5000, 'z')},
      {"equal zeros", Bytes(4097, 0)},
  };
  for (int period : {2, 3, 61}) {
    Bytes unit(period);
    for (auto& b : unit) b = static_cast<uint8_t>(rng());
    Bytes old;
    while (old.size() < 6000) old.insert(old.end(), unit.begin(), unit.end());
    inputs.push_back({"period " + std::to_string(period), old});
  }
  for (int alphabet : {1, 2, 4, 256}) {
    for (size_t n : {255u, 256u, 257u, 4095u, 4096u, 4097u, 65536u, 65537u}) {
      Bytes old(n);
      for (auto& b : old) b = static_cast<uint8_t>(0xFF - rng() % alphabet);
      inputs.push_back({"alphabet " + std::to_string(alphabet) + " size " +
                            std::to_string(n),
                        old});
    }
  }
  for (const auto& [name, old] : inputs) {
    SCOPED_TRACE(name);
    const int64_t n = static_cast<int64_t>(old.size());
    const std::vector<int64_t> want = Sort(old, rng).I;
    std::vector<int64_t> wide(n + 1, -7);
    ASSERT_EQ(suffix_sort(old.data(), n, wide.data(), 1), 0);
    EXPECT_EQ(wide, want);
    std::vector<int32_t> narrow(n + 1, -7);
    ASSERT_EQ(suffix_sort(old.data(), n, narrow.data(), 1), 0);
    EXPECT_EQ(std::vector<int64_t>(narrow.begin(), narrow.end()), want);
    std::vector<index40> packed(n + 1, -7);
    ASSERT_EQ(suffix_sort(old.data(), n, packed.data(), 1), 0);
    EXPECT_EQ(std::vector<int64_t>(packed.begin(), packed.end()), want);
  }
}

// Whatever the number of threads the sort is allowed, the array is the plain
// sort's, on inputs that would share work out unevenly between threads.
TEST(SuffixSortTest, EveryThreadCountGivesThePlainSortsArray) {
  std::mt19937_64 rng(5);
  auto random_bytes = [&](size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  Bytes sparse_ones(100000, 0);
  for (size_t i = 4096; i < sparse_ones.size(); i += 4096) sparse_ones[i] = 1;
  Bytes text;
  const std::string line = "the quick brown fox jumps over the lazy dog; ";
  for (int i = 0; text.size() < 150000; i++) {
    text = Cat(text, B(line));
    if (i % 97 == 0) text.back() = static_cast<uint8_t>('0' + i % 10);
  }
  // A low byte then a high one, over and over: every low byte starts a
  // suffix of the buckets sorted first, half of them, so no thread has buffer
  // space beyond its own bucket.
  Bytes rises;
  while (rises.size() < 100000) {
    rises.push_back(static_cast<uint8_t>(rng() % 128));
    rises.push_back(static_cast<uint8_t>(128 + rng() % 128));
  }
  // Shaped like an executable: runs of zeros, small little-endian counters,
  // a few repeated instruction sequences, random data.
  Bytes binary;
  std::vector<Bytes> ops;
  for (int i = 0; i < 16; i++) ops.push_back(random_bytes(2 + rng() % 6));
  for (uint32_t counter = 0; binary.size() < 200000; counter++) {
    switch (rng() % 4) {
      case 0:
        binary.insert(binary.end(), rng() % 512, 0);
        break;
      case 1:
        for (int i = 0; i < 64; i++, counter++) {
          const uint8_t le[4] = {static_cast<uint8_t>(counter),
                                 static_cast<uint8_t>(counter >> 8), 0, 0};
          binary.insert(binary.end(), le, le + 4);
        }
        break;
      case 2:
        for (int i = 0; i < 100; i++) binary = Cat(binary, ops[rng() % 16]);
        break;
      default:
        binary = Cat(binary, random_bytes(rng() % 300));
    }
  }
  const std::pair<const char*, Bytes> inputs[] = {
      {"random", random_bytes(200000)},
      {"zeros: no bucket to share", Bytes(100000, 0)},
      {"zeros and sparse ones: one bucket", sparse_ones},
      {"periodic text", text},
      {"rises: no spare buffer", rises},
      {"binary-like", binary},
  };
  for (const auto& [name, old] : inputs) {
    const int64_t n = static_cast<int64_t>(old.size());
    const std::vector<int64_t> want = Sort(old, rng).I;
    for (int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(std::string(name) + ", " + std::to_string(threads) +
                   " threads");
      std::vector<int64_t> wide(n + 1, -7);
      ASSERT_EQ(suffix_sort(old.data(), n, wide.data(), threads), 0);
      EXPECT_EQ(wide, want);
      std::vector<int32_t> narrow(n + 1, -7);
      ASSERT_EQ(suffix_sort(old.data(), n, narrow.data(), threads), 0);
      EXPECT_EQ(std::vector<int64_t>(narrow.begin(), narrow.end()), want);
      std::vector<index40> packed(n + 1, -7);
      ASSERT_EQ(suffix_sort(old.data(), n, packed.data(), threads), 0);
      EXPECT_EQ(std::vector<int64_t>(packed.begin(), packed.end()), want);
    }
  }
}

// From 4 MiB on, two threads or more sort with the parallel sort, or let
// libdivsufsort sort where it gives way (runs): the array is the one
// libdivsufsort gives on the calling thread alone.
TEST(SuffixSortTest, LargeOldFilesGiveTheSameArrayOnThreads) {
  std::mt19937_64 rng(11);
  const int64_t n = (int64_t{4} << 20) + 3;
  Bytes random(n);
  for (auto& x : random) x = static_cast<uint8_t>(rng() % 4);
  Bytes runs(n, 0);
  for (int64_t i = 0; i < n; i += 1 << 16) runs[i] = 1;
  const std::pair<const char*, Bytes> inputs[] = {
      {"four symbols", random},
      {"runs: the parallel sort gives way", runs},
  };
  for (const auto& [name, old] : inputs) {
    std::vector<int32_t> want(n + 1);
    ASSERT_EQ(suffix_sort(old.data(), n, want.data(), 1), 0);
    ASSERT_EQ(want[0], n);
    for (int threads : {2, 3, 4, 8}) {
      SCOPED_TRACE(std::string(name) + ", " + std::to_string(threads) +
                   " threads");
      std::vector<int32_t> narrow(n + 1, -7);
      ASSERT_EQ(suffix_sort(old.data(), n, narrow.data(), threads), 0);
      EXPECT_EQ(narrow, want);
      std::vector<int64_t> wide(n + 1, -7);
      ASSERT_EQ(suffix_sort(old.data(), n, wide.data(), threads), 0);
      EXPECT_EQ(std::vector<int32_t>(wide.begin(), wide.end()), want);
      std::vector<index40> packed(n + 1, -7);
      ASSERT_EQ(suffix_sort(old.data(), n, packed.data(), threads), 0);
      EXPECT_EQ(std::vector<int32_t>(packed.begin(), packed.end()), want);
    }
  }
}

// Builds blocks 01 02 03 04 c0 c1 c2 c3, one per member, where the code c
// (four digits 5 to 255, most significant first) gives each block's key in
// the pass that finally splits the group of suffixes starting with byte 01.
// The suffixes tie on four bytes, keep their setup order (ascending
// position) until that pass, and then carry keys in code order. The codes are
// chosen so that every partition of the group picks the largest remaining key
// as pivot (and, with `with_greater`, leaves the one larger member in the
// greater part), so the below part nests about once per member.
Bytes NestingBlocks(int64_t m, bool with_greater) {
  std::vector<int64_t> slot(m);  // slot -> block
  for (int64_t i = 0; i < m; i++) slot[i] = i;
  std::vector<int64_t> code(m, -1);
  int64_t high = m - 1;
  int64_t end = m;
  while (end > 15) {
    const int64_t mid = end / 2;
    // Classes: 0 below, 1 pivot, 2 greater; replay the partition sweeps.
    std::vector<int> cls(end, 0);
    cls[mid] = 1;
    if (with_greater) cls[0] = 2;
    const int64_t pivot = slot[mid];
    if (with_greater) code[slot[0]] = high--;
    code[pivot] = high--;
    const int64_t jj = end - 1 - (with_greater ? 1 : 0);
    const int64_t kk = jj + 1;
    int64_t i = 0, j = 0, k = 0;
    while (i < jj) {
      if (cls[i] == 0) {
        i++;
      } else if (cls[i] == 1) {
        std::swap(slot[i], slot[jj + j]);
        std::swap(cls[i], cls[jj + j]);
        j++;
      } else {
        std::swap(slot[i], slot[kk + k]);
        std::swap(cls[i], cls[kk + k]);
        k++;
      }
    }
    while (jj + j < kk) {
      if (cls[jj + j] == 1) {
        j++;
      } else {
        std::swap(slot[jj + j], slot[kk + k]);
        std::swap(cls[jj + j], cls[kk + k]);
        k++;
      }
    }
    end = jj;
  }
  for (int64_t i = 0; i < end; i++) code[slot[i]] = high--;
  Bytes old;
  old.reserve(8 * m);
  for (int64_t b = 0; b < m; b++) {
    old.insert(old.end(), {1, 2, 3, 4});
    int64_t c = code[b];
    uint8_t digits[4];
    for (int d = 3; d >= 0; d--) {
      digits[d] = static_cast<uint8_t>(5 + c % 251);
      c /= 251;
    }
    old.insert(old.end(), digits, digits + 4);
  }
  return old;
}

struct ThreadJob {
  const Bytes* old;
  std::vector<int64_t>* I;
  std::vector<int64_t>* V;
};

void* SortOnThread(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  qsufsort(job->I->data(), job->V->data(), job->old->data(),
           static_cast<int64_t>(job->old->size()));
  return nullptr;
}

// Sorts on a thread whose stack is far smaller than the nesting depth would
// need if every below part took a frame of the machine stack.
void SortWithSmallStack(const Bytes& old, std::vector<int64_t>* I,
                        std::vector<int64_t>* V, size_t stack_bytes) {
  I->assign(old.size() + 1, -5);
  V->assign(old.size() + 1, -5);
  ThreadJob job{&old, I, V};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, SortOnThread, &job), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

TEST(QsufsortTest, DeepNestingRunsInBoundedStack) {
  // m members nest about m below parts deep (m / 2 with the greater part);
  // a machine-stack frame per level would need well over the 256 KiB given
  // here. The partition work grows with the square of the depth, which sets
  // the size; the sanitizer builds take a smaller m to stay quick.
  const int64_t m = kSanitized ? 12000 : 20000;
  for (bool with_greater : {false, true}) {
    SCOPED_TRACE(with_greater ? "with greater part" : "without greater part");
    const Bytes old = NestingBlocks(m, with_greater);
    std::vector<int64_t> I, V;
    SortWithSmallStack(old, &I, &V, 256 * 1024);
    ASSERT_TRUE(IsSuffixArray(old, I));
    for (size_t p = 0; p < V.size(); p++) ASSERT_EQ(I[V[p]], int64_t(p));
  }
}

// A large buffer of shapes that are hard on the sort: a long run, long
// periodic stretches (whose groups stay large for many passes and whose keys
// point back into the group being split), the nesting blocks, text-like
// bytes, short runs and random bytes. The shapes other than the nesting
// blocks avoid bytes 1 to 4 so the blocks keep their effect. Sorted on the
// test's own thread with its default stack. The periodic stretches sort at
// about 1 MB/s, so they get a smaller share. The sort takes some 30 seconds
// here; under the sanitizers (unoptimised in CI) the buffer is 16 MiB
// instead of 64 MiB so the suite stays within a few minutes there.
TEST(QsufsortTest, LargeAdversarialBuffer) {
  const size_t total = (kSanitized ? 16u : 64u) << 20;
  const size_t sixteenth = total / 16;
  std::mt19937_64 rng(99);
  auto avoid = [](uint64_t r) {
    const uint8_t b = static_cast<uint8_t>(r);
    return static_cast<uint8_t>(b >= 1 && b <= 4 ? b + 100 : b);
  };
  Bytes old;
  old.reserve(total);
  old.insert(old.end(), 3 * sixteenth, 0);
  for (size_t i = 0; i < 2 * sixteenth; i++) old.push_back("xyz"[i % 3]);
  Bytes unit(1000);
  for (auto& b : unit) b = avoid(rng());
  for (size_t i = 0; i < sixteenth; i++) old.push_back(unit[i % unit.size()]);
  const Bytes nest = NestingBlocks(20000, false);
  old.insert(old.end(), nest.begin(), nest.end());
  const char* words[] = {"the ", "engine ", "sorts ", "suffixes ", "of ",
                         "old ", "bytes\n", "and ",   "records "};
  while (old.size() < 8 * sixteenth) {
    const char* w = words[rng() % 9];
    old.insert(old.end(), w, w + std::strlen(w));
  }
  while (old.size() < 11 * sixteenth) {
    old.insert(old.end(), rng() % 300, avoid(rng()));
  }
  Bytes block(1 << 16);
  for (auto& b : block) b = avoid(rng());
  for (size_t i = 0; old.size() < 12 * sixteenth; i++) {
    old.push_back(block[i % block.size()]);
  }
  while (old.size() < total) old.push_back(avoid(rng()));

  std::vector<int64_t> I(old.size() + 1, -9), V(old.size() + 1, -9);
  qsufsort(I.data(), V.data(), old.data(), static_cast<int64_t>(old.size()));
  ASSERT_TRUE(IsSuffixArray(old, I));
  for (size_t p = 0; p < V.size(); p++) ASSERT_EQ(I[V[p]], int64_t(p));
}

// ---------------------------------------------------------------------------
// Lookup and encoding
// ---------------------------------------------------------------------------

TEST(MatchlenTest, CountsTheSharedPrefix) {
  // Every length around the word size and every place of the first
  // difference, including none.
  Bytes a(40), b(40);
  for (int i = 0; i < 40; i++) a[i] = b[i] = static_cast<uint8_t>(i * 37 + 1);
  for (int64_t na = 0; na <= 40; na++) {
    for (int64_t nb = 0; nb <= 40; nb += 3) {
      const int64_t shorter = std::min(na, nb);
      EXPECT_EQ(matchlen(a.data(), na, b.data(), nb), shorter);
      for (int64_t d = 0; d < shorter; d++) {
        b[d] ^= 0x80;
        EXPECT_EQ(matchlen(a.data(), na, b.data(), nb), d)
            << na << " " << nb << " " << d;
        b[d] ^= 0x80;
      }
    }
  }
}

TEST(SearchTest, NeedNotFindTheLongestMatch) {
  const Bytes old = B("abza");
  std::mt19937_64 rng(3);
  Sorted s = Sort(old, rng);
  const Bytes want = B("ab");
  int64_t pos = -1;
  EXPECT_EQ(search(s.I.data(), old.data(), 4, want.data(), 2, 0, 4, &pos), 1);
  EXPECT_EQ(pos, 3);
  const std::vector<int32_t> narrow(s.I.begin(), s.I.end());
  pos = -1;
  EXPECT_EQ(search(narrow.data(), old.data(), 4, want.data(), 2, 0, 4, &pos),
            1);
  EXPECT_EQ(pos, 3);

  // With no old bytes both candidates are the empty suffix.
  const int64_t empty_I[1] = {0};
  pos = -1;
  EXPECT_EQ(search(empty_I, nullptr, 0, want.data(), 2, 0, 0, &pos), 0);
  EXPECT_EQ(pos, 0);
}

void* HeapMalloc(struct bsdiff_stream*, uint64_t size) {
  return std::malloc(size > 0 ? size : 1);
}
void HeapFree(struct bsdiff_stream*, void* p) { std::free(p); }

// The match that the engine's own searches find at every position s of
// `new_bytes` (searching new_bytes + s, newsize - s bytes), into len[s] and
// pos[s]. With `by_reference` (32-bit entries only), every search after the
// first starts from the reference of the position before, through an lcp
// index taken from `stream` (-1 when that fails), so that every search by
// reference is reached however short the matches; otherwise each is made alone,
// from the table of first probes (on old files of 4 MiB or more, the deeper
// table and the starts by first bytes, from `stream` when it gives them). With
// `with_memo`, a position is answered from the memo of earlier results wherever
// it holds one that applies.
template <typename Index>
int32_t search_every_position(const Index* I, const uint8_t* old,
                              int64_t oldsize, const uint8_t* new_bytes,
                              int64_t newsize, int by_reference, int with_memo,
                              struct bsdiff_stream* stream, int64_t* len,
                              int64_t* pos) {
  search_context<Index> context;
  context.I = I;
  context.old = old;
  context.oldsize = oldsize;
  context.new_bytes = new_bytes;
  context.newsize = newsize;
  struct top_node nodes[1 << kTopLevels];
  struct top_table top;
  build_top(I, old, oldsize, stream, 1, nodes, &top);
  context.top = &top;
  set_zero_runs(&context);
  struct lcp_index index;
  if (by_reference) {
    int32_t built = -1;
    if constexpr (sizeof(Index) == sizeof(int32_t)) {
      built = lcp_index_build(&index, I, old, oldsize, 1, stream);
    }
    if (built != 0) {
      free_top(&top, stream);
      return -1;
    }
    context.index.store(&index);
  }
  // The memo, when asked for, answers every position it can: it is never
  // set aside.
  struct searcher run;
  if (with_memo) {
    run.memo = static_cast<struct memo_entry*>(
        stream->malloc(stream, kMemoEntries * sizeof(struct memo_entry)));
    if (run.memo != nullptr) clear_memo(run.memo);
    run.memo_gated = false;
  }
  // One position at a time, each from the reference of the one before, so
  // that every search by reference is reached however short the matches.
  struct found f = {0, 0, 0, -1, 0, -1};
  for (int64_t s = 0; s < newsize; s++) {
    const int64_t k = by_reference ? 1 : 0;
    if (search_zeros(&context, s, &run, &f) ||
        memo_find(new_bytes, newsize, s, &run, &f)) {
      // answered without a probe
    } else if (by_reference && f.ref_len >= k) {
      search_chained(I, old, oldsize, new_bytes + s, newsize - s, &index,
                     f.ref + k, f.ref_len - k, &f);
    } else {
      search_batch(I, old, oldsize, new_bytes, newsize, &s, 1, &top, &f);
      memo_keep(new_bytes, newsize, s, f, &run);
    }
    len[s] = f.len;
    pos[s] = f.pos;
  }
  if (by_reference) lcp_index_free(&index, stream);
  if (run.memo != nullptr) stream->free(stream, run.memo);
  free_top(&top, stream);
  return 0;
}

// The engine's searches, alone and by reference, against the plain search at
// every position of the new bytes; alone also over 5-byte and 64-bit
// entries.
TEST(SearchTest, EngineSearchesEqualThePlainSearch) {
  std::mt19937_64 rng(8);
  auto random_bytes = [&](size_t n, int alphabet) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>('a' + rng() % alphabet);
    return b;
  };
  const Bytes text = B("the lazy dog sleeps; the lazy dog sleeps on. ");
  Bytes periodic, periodic_edited;
  while (periodic.size() < 3000) {
    periodic.insert(periodic.end(), text.begin(), text.end());
  }
  periodic_edited = periodic;
  for (size_t i = 100; i < periodic_edited.size(); i += 333) {
    periodic_edited[i] = 'X';
  }
  const std::pair<const char*, std::pair<Bytes, Bytes>> cases[] = {
      {"the suffix a sends the search below abza", {B("abza"), B("ab")}},
      {"suffixes that are prefixes of the new bytes",
       {B("xyzababab"), B("ababababx")}},
      {"runs", {Bytes(700, 'a'), Cat(Bytes(900, 'a'), B("ab"))}},
      {"zeros grown", {Bytes(1000, 0), Bytes(1200, 0)}},
      {"periodic text", {periodic, periodic_edited}},
      {"new bytes above every suffix: en is never probed",
       {B("abcabc"), B("zzzz")}},
      {"new bytes below every suffix: the empty suffix is a candidate",
       {B("bcdbcd"), B("aaaa")}},
      {"new bytes shorter than every suffix", {B("ccccccccbbbbbb"), B("c")}},
      {"one old byte", {B("q"), B("qqxq")}},
      {"no old bytes", {{}, B("hello")}},
      {"random over 2", {random_bytes(2000, 2), random_bytes(500, 2)}},
      {"random over 4", {random_bytes(5000, 4), random_bytes(800, 4)}},
      // Results the searches keep for the same new bytes further on; near
      // the end fewer bytes are left than an earlier result depends on.
      {"a text repeated in the new bytes",
       {random_bytes(100000, 2),
        [&] {
          const Bytes line = random_bytes(37, 2);
          Bytes b;
          while (b.size() < 1200) b.insert(b.end(), line.begin(), line.end());
          return Bytes(b.begin(), b.end() - 5);  // ends within the text
        }()}},
      {"image-like, old ending in zeros", ImageLike(rng, 64, 100)},
      // Long enough for the deeper table and the starts by first bytes:
      // code-like bytes between runs of zeros, and new bytes that copy and
      // edit them.
      {"4 MiB of few symbols and zeros",
       [&] {
         Bytes old;
         while (old.size() < (size_t{4} << 20)) {
           const Bytes part = random_bytes(1 + rng() % 3000, 3);
           old.insert(old.end(), part.begin(), part.end());
           old.insert(old.end(), rng() % 64, 0);
           old.insert(old.end(), rng() % 3, 'a' + 25);
         }
         Bytes nb;
         while (nb.size() < 20000) {
           const size_t from = rng() % (old.size() - 500);
           nb.insert(nb.end(), old.begin() + from,
                     old.begin() + from + rng() % 500);
           nb.push_back(static_cast<uint8_t>(rng()));
         }
         nb.insert(nb.end(), {'a', 0, 'b'});  // ends shorter than 8 bytes
         return std::make_pair(old, nb);
       }()},
      {"image-like, old ending in data", ImageLike(rng, 48, 0)},
      // Slot 1 holds five zeros and a byte: the new zeros match it over
      // five bytes where they run on past every old run (seven), over
      // their own length where they end the file first (three).
      {"zeros shorter and longer than slot 1's",
       {Join({B("pq"), Bytes(5, 0), B("rs")}),
        Join({B("p"), Bytes(7, 0), B("r"), Bytes(3, 0)})}},
  };
  for (const auto& [name, pair] : cases) {
    const auto& [old, nb] = pair;
    const int64_t n = static_cast<int64_t>(old.size());
    const int64_t m = static_cast<int64_t>(nb.size());
    std::vector<int64_t> I(n + 1);
    std::vector<int32_t> narrow(n + 1);
    std::vector<index40> packed(n + 1);
    ASSERT_EQ(suffix_sort(old.data(), n, I.data(), 1), 0);
    ASSERT_EQ(suffix_sort(old.data(), n, narrow.data(), 1), 0);
    ASSERT_EQ(suffix_sort(old.data(), n, packed.data(), 1), 0);
    // Modes: by reference (bit 0), with the memo (bit 1), entries of 32 bits,
    // 5 bytes (bit 2) or 64 bits (bit 3).
    for (int mode : {0, 1, 2, 3, 4, 6, 8, 10}) {
      const int by_reference = mode & 1, with_memo = (mode >> 1) & 1;
      const int entry = mode & 4 ? 5 : mode & 8 ? 8 : 4;
      SCOPED_TRACE(std::string(name) + (by_reference ? ", by reference" : "") +
                   (with_memo ? ", with the memo" : "") + ", entries of " +
                   std::to_string(entry) + " bytes");
      bsdiff_stream stream{nullptr, HeapMalloc, HeapFree, nullptr};
      std::vector<int64_t> len(m), pos(m);
      const int32_t searched =
          entry == 4
              ? search_every_position(narrow.data(), old.data(), n, nb.data(),
                                      m, by_reference, with_memo, &stream,
                                      len.data(), pos.data())
          : entry == 5
              ? search_every_position(packed.data(), old.data(), n, nb.data(),
                                      m, by_reference, with_memo, &stream,
                                      len.data(), pos.data())
              : search_every_position(I.data(), old.data(), n, nb.data(), m,
                                      by_reference, with_memo, &stream,
                                      len.data(), pos.data());
      ASSERT_EQ(searched, 0);
      for (int64_t s = 0; s < m; s++) {
        int64_t want_pos = -1;
        const int64_t want = search(I.data(), old.data(), n, nb.data() + s,
                                    m - s, 0, n, &want_pos);
        ASSERT_EQ(len[s], want) << "at " << s;
        ASSERT_EQ(pos[s], want_pos) << "at " << s;
      }
    }
  }
}

// The deeper table of first probes, filled on several threads, is the one
// filled on one, node for node.
TEST(SearchTest, TopTableIsTheSameOnAnyNumberOfThreads) {
  std::mt19937 rng(41);
  Bytes old(size_t{5} << 20);
  for (auto& c : old) c = static_cast<uint8_t>(rng() % 5 == 0 ? rng() : 0);
  const int64_t n = static_cast<int64_t>(old.size());
  std::vector<int32_t> I(n + 1);
  ASSERT_EQ(suffix_sort(old.data(), n, I.data(), 1), 0);
  bsdiff_stream stream{nullptr, HeapMalloc, HeapFree, nullptr};
  std::vector<top_node> shallow(1 << kTopLevels);
  top_table want;
  build_top(I.data(), old.data(), n, &stream, 1, shallow.data(), &want);
  ASSERT_TRUE(want.from_stream);
  for (int threads : {2, 3, 16, 64}) {
    top_table got;
    build_top(I.data(), old.data(), n, &stream, threads, shallow.data(), &got);
    ASSERT_EQ(got.count, want.count);
    for (int64_t node = 1; node < want.count; node++) {
      ASSERT_EQ(got.nodes[node].pos, want.nodes[node].pos)
          << threads << " threads, node " << node;
      ASSERT_EQ(got.nodes[node].key, want.nodes[node].key)
          << threads << " threads, node " << node;
    }
    free_top(&got, &stream);
  }
  free_top(&want, &stream);
}

TEST(OfftoutTest, EncodesSignMagnitude) {
  struct Case {
    int64_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {300, {0x2C, 0x01, 0, 0, 0, 0, 0, 0}},
      {-300, {0x2C, 0x01, 0, 0, 0, 0, 0, 0x80}},
      {-1, {1, 0, 0, 0, 0, 0, 0, 0x80}},
      {INT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {-INT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {INT64_MIN, {0, 0, 0, 0, 0, 0, 0, 0x80}},
  };
  for (const Case& c : cases) {
    uint8_t buf[8];
    offtout(c.value, buf);
    EXPECT_EQ(Bytes(buf, buf + 8), c.bytes) << c.value;
    EXPECT_EQ(offtin(buf), c.value == INT64_MIN ? 0 : c.value);
  }
  std::mt19937_64 rng(5);
  for (int i = 0; i < 10000; i++) {
    const int64_t v = static_cast<int64_t>(rng()) >> (rng() % 64);
    if (v == INT64_MIN) continue;
    uint8_t buf[8];
    offtout(v, buf);
    ASSERT_EQ(offtin(buf), v);
  }
}

// ---------------------------------------------------------------------------
// Output chunking
// ---------------------------------------------------------------------------

struct ChunkLog {
  const uint8_t* base;
  std::vector<std::pair<int64_t, int32_t>> calls;  // offset, count
  std::vector<int32_t> results;                    // result of call n
};

int32_t LogChunk(struct bsdiff_stream* stream, const void* buffer,
                 int32_t size) {
  auto* log = static_cast<ChunkLog*>(stream->opaque);
  const size_t n = log->calls.size();
  log->calls.emplace_back(static_cast<const uint8_t*>(buffer) - log->base,
                          size);
  return n < log->results.size() ? log->results[n] : 0;
}

TEST(WritedataTest, ChunksLongSections) {
  // A section just over 4 GiB, reserved but never touched: writedata only
  // passes the bytes on.
  const int64_t length = (int64_t{1} << 32) + 5;
  void* area = mmap(nullptr, static_cast<size_t>(length), PROT_READ,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  const auto* base = static_cast<const uint8_t*>(area);
  constexpr int32_t kMax = INT32_MAX;
  const std::vector<std::pair<int64_t, int32_t>> all = {
      {0, kMax}, {kMax, kMax}, {2 * int64_t{kMax}, 7}};

  struct Case {
    const char* name;
    std::vector<int32_t> results;
    size_t calls;
    bool ok;
    bool minus_one;
  };
  const Case cases[] = {
      {"all taken", {0, 0, 0}, 3, true, false},
      {"-1 ends the section at once", {-1}, 1, false, true},
      {"-1 on a later chunk", {0, -1}, 2, false, true},
      {"other failures hand over the rest", {1, 0, 0}, 3, false, false},
      {"results that cancel still fail", {2, -2, 0}, 3, false, false},
      {"a failure on the last chunk", {0, 0, 5}, 3, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkLog log{base, {}, c.results};
    bsdiff_stream stream{&log, nullptr, nullptr, LogChunk};
    const int64_t r = writedata(&stream, base, length);
    const std::vector<std::pair<int64_t, int32_t>> want(all.begin(),
                                                        all.begin() + c.calls);
    EXPECT_EQ(log.calls, want);
    EXPECT_EQ(r == 0, c.ok);
    EXPECT_EQ(r == -1, c.minus_one);
    // A failure other than -1 is 1, whatever the results were.
    if (!c.ok && !c.minus_one) {
      EXPECT_EQ(r, 1);
    }
  }
  munmap(area, static_cast<size_t>(length));

  ChunkLog log{base, {}, {}};
  bsdiff_stream stream{&log, nullptr, nullptr, LogChunk};
  EXPECT_EQ(writedata(&stream, base, 0), 0);
  EXPECT_TRUE(log.calls.empty());
}

// ---------------------------------------------------------------------------
// Difference generation through a recording stream
// ---------------------------------------------------------------------------

// One call of the stream's operations. Blocks are named by the order of their
// malloc: 0 for the suffix array, 1 for the output buffer, then on the plain
// sort's path the ranks (2), or after a failed fast sort the wide suffix
// array (2) and the ranks (3).
struct Event {
  enum Kind { kMalloc, kFree, kWrite } kind;
  uint64_t size = 0;  // malloc: the request; write: the count
  int block = -1;     // free: which block
  Bytes bytes;        // write: what was handed over

  bool operator==(const Event& o) const {
    return kind == o.kind && size == o.size && block == o.block;
  }
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
  switch (e.kind) {
    case Event::kMalloc:
      return os << "malloc(" << e.size << ")";
    case Event::kFree:
      return os << "free(#" << e.block << ")";
    case Event::kWrite:
      return os << "write(" << e.size << ")";
  }
  return os;
}

Event Malloc(uint64_t size) { return {Event::kMalloc, size, -1, {}}; }
Event Free(int block) { return {Event::kFree, 0, block, {}}; }
Event Write(uint64_t n) { return {Event::kWrite, n, -1, {}}; }

// The recorder behind a stream, reached through the record's opaque pointer.
struct Recorder {
  std::vector<Event> events;
  std::vector<void*> blocks;
  // With keep_first_write, every block still held at the first write is
  // copied into kept (in block order; empty for one given back), with the
  // size each malloc asked for in sizes.
  bool keep_first_write = false;
  std::vector<Bytes> kept;
  std::vector<uint64_t> sizes;
  int fail_malloc = -1;  // index of the malloc request that returns null
  int fail_write = -1;   // index of the write call that fails
  int32_t fail_result = 1;
  bsdiff_options options = DefaultOptions();
  std::mt19937_64 rng{11};

  static bsdiff_options DefaultOptions() {
    bsdiff_options o;
    bsdiff_default_options(&o);
    return o;
  }

  static void* DoMalloc(struct bsdiff_stream* stream, uint64_t size) {
    auto* r = static_cast<Recorder*>(stream->opaque);
    const int n = static_cast<int>(r->blocks.size());
    r->events.push_back(Malloc(size));
    if (n == r->fail_malloc) {
      r->blocks.push_back(nullptr);
      r->sizes.push_back(size);
      return nullptr;
    }
    r->sizes.push_back(size);
    auto* p = static_cast<uint8_t*>(std::malloc(size));
    // Garbage, so that nothing can depend on fresh memory being zero.
    for (uint64_t i = 0; i < size; i++) p[i] = static_cast<uint8_t>(r->rng());
    r->blocks.push_back(p);
    return p;
  }
  static void DoFree(struct bsdiff_stream* stream, void* ptr) {
    auto* r = static_cast<Recorder*>(stream->opaque);
    int block = -1;
    for (size_t i = 0; i < r->blocks.size(); i++) {
      if (r->blocks[i] == ptr && ptr != nullptr) block = static_cast<int>(i);
    }
    r->events.push_back(Free(block));
    if (block >= 0) r->blocks[block] = nullptr;
    std::free(ptr);
  }
  static int32_t DoWrite(struct bsdiff_stream* stream, const void* buffer,
                         int32_t size) {
    auto* r = static_cast<Recorder*>(stream->opaque);
    const int n = static_cast<int>(
        std::count_if(r->events.begin(), r->events.end(),
                      [](const Event& e) { return e.kind == Event::kWrite; }));
    if (n == 0 && r->keep_first_write) {
      for (size_t i = 0; i < r->blocks.size(); i++) {
        const auto* block = static_cast<const uint8_t*>(r->blocks[i]);
        r->kept.push_back(block == nullptr ? Bytes()
                                           : Bytes(block, block + r->sizes[i]));
      }
    }
    const auto* p = static_cast<const uint8_t*>(buffer);
    Event e = Write(static_cast<uint64_t>(size));
    if (size > 0) e.bytes.assign(p, p + size);
    r->events.push_back(e);
    return n == r->fail_write ? r->fail_result : 0;
  }

  int32_t Run(const uint8_t* old, int64_t oldsize, const uint8_t* new_bytes,
              int64_t newsize) {
    bsdiff_stream stream{this, DoMalloc, DoFree, DoWrite};
    const int32_t rc = bsdiff_with_options(old, oldsize, new_bytes, newsize,
                                           &stream, &options);
    EXPECT_EQ(stream.opaque, this);  // the record is left as it was
    return rc;
  }
  int32_t Run(const Bytes& old, const Bytes& new_bytes) {
    // An empty side is passed as a null pointer: it must never be read.
    return Run(old.empty() ? nullptr : old.data(),
               static_cast<int64_t>(old.size()),
               new_bytes.empty() ? nullptr : new_bytes.data(),
               static_cast<int64_t>(new_bytes.size()));
  }

  std::vector<Event> Writes() const {
    std::vector<Event> w;
    for (const Event& e : events) {
      if (e.kind == Event::kWrite) w.push_back(e);
    }
    return w;
  }
  std::vector<uint64_t> WriteCounts() const {
    std::vector<uint64_t> counts;
    for (const Event& e : Writes()) counts.push_back(e.size);
    return counts;
  }
  Bytes Output() const {
    Bytes out;
    for (const Event& e : Writes()) {
      out.insert(out.end(), e.bytes.begin(), e.bytes.end());
    }
    return out;
  }
};

struct Record {
  int64_t add, copy, seek;
  Bytes add_bytes, copy_bytes;
  bool operator==(const Record& o) const {
    return add == o.add && copy == o.copy && seek == o.seek &&
           add_bytes == o.add_bytes && copy_bytes == o.copy_bytes;
  }
};

std::ostream& operator<<(std::ostream& os, const Record& r) {
  os << "(" << r.add << ", " << r.copy << ", " << r.seek << ") add";
  for (uint8_t b : r.add_bytes) os << " " << int(b);
  os << " copy '" << std::string(r.copy_bytes.begin(), r.copy_bytes.end())
     << "'";
  return os;
}

// Splits the writes into records, checking that each record is one 24-byte
// write followed by its non-empty sections: the add section in writes of
// kDiffBufferBytes but the last, the copy section in one write.
::testing::AssertionResult ParseRecords(const Recorder& rec,
                                        std::vector<Record>* records) {
  const std::vector<Event> w = rec.Writes();
  size_t i = 0;
  while (i < w.size()) {
    if (w[i].size != 24) {
      return ::testing::AssertionFailure()
             << "write " << i << " should be a control triple";
    }
    Record r;
    r.add = offtin(w[i].bytes.data());
    r.copy = offtin(w[i].bytes.data() + 8);
    r.seek = offtin(w[i].bytes.data() + 16);
    i++;
    if (r.add < 0 || r.copy < 0) {
      return ::testing::AssertionFailure() << "negative length in " << r;
    }
    for (auto [len, out] :
         {std::pair{r.add, &r.add_bytes}, std::pair{r.copy, &r.copy_bytes}}) {
      const int64_t piece = out == &r.add_bytes ? kDiffBufferBytes : len;
      for (int64_t left = len; left > 0; i++) {
        const int64_t want = left < piece ? left : piece;
        if (i == w.size() || static_cast<int64_t>(w[i].size) != want) {
          return ::testing::AssertionFailure()
                 << "section of " << len << " bytes, " << left
                 << " left: no write of " << want << " at " << i;
        }
        out->insert(out->end(), w[i].bytes.begin(), w[i].bytes.end());
        left -= want;
      }
    }
    records->push_back(r);
  }
  return ::testing::AssertionSuccess();
}

// The ways the engine can sort, each with its own sequence of stream calls.
enum class Path {
  kNarrow,          // the fast sort into 32-bit entries (the default)
  kWide,            // the fast sort into 64-bit entries
  kPlain,           // the plain sort alone
  kNarrowFallback,  // the fast sort fails, a 64-bit array for the plain sort
  kWideFallback,    // the fast sort fails on 64-bit entries
  kPacked,          // the parallel sort into 5-byte entries
  kPackedFallback,  // the fast sort fails on 5-byte entries
};

struct Setting {
  const char* name;
  Path path;
};

const Setting kSettings[] = {
    {"narrow", Path::kNarrow},
    {"wide", Path::kWide},
    {"plain", Path::kPlain},
    {"narrow fallback", Path::kNarrowFallback},
    {"wide fallback", Path::kWideFallback},
    {"packed", Path::kPacked},
    {"packed fallback", Path::kPackedFallback},
};

bsdiff_options OptionsFor(Path path) {
  bsdiff_options o = Recorder::DefaultOptions();
  if (path == Path::kWide || path == Path::kWideFallback) {
    o.narrow_limit = 0;
    o.packed_limit = 0;
  }
  if (path == Path::kPacked || path == Path::kPackedFallback) {
    o.narrow_limit = 0;
  }
  if (path == Path::kPlain) {
    o.plain_sort = 1;
    o.plain_search = 1;
    o.threads = 1;
  }
  if (path == Path::kNarrowFallback || path == Path::kWideFallback ||
      path == Path::kPackedFallback) {
    o.fail_fast_sort = 1;
  }
  return o;
}

// The stream calls of a whole run that makes the given writes.
std::vector<Event> Lifecycle(Path path, int64_t oldsize, int64_t newsize,
                             const std::vector<uint64_t>& writes) {
  const uint64_t wide = static_cast<uint64_t>(oldsize + 1) * 8;
  const uint64_t narrow = static_cast<uint64_t>(oldsize + 1) * 4;
  const uint64_t packed = static_cast<uint64_t>(oldsize + 1) * 5;
  // 5-byte entries are sorted by the parallel sort, on every processor.
  const uint64_t area =
      parallel_sort_area(oldsize, suffix_sort_threads(oldsize, 0, 5), 5);
  const Event buffer =
      Malloc(static_cast<uint64_t>(diff_buffer_bytes(newsize)));
  std::vector<Event> e;
  int array = 0;
  switch (path) {
    case Path::kNarrow:
      e = {Malloc(narrow), buffer};
      break;
    case Path::kWide:
      e = {Malloc(wide), buffer};
      break;
    case Path::kPlain:
    case Path::kWideFallback:
      e = {Malloc(wide), buffer, Malloc(wide), Free(2)};
      break;
    case Path::kNarrowFallback:
      e = {Malloc(narrow), buffer,       Free(0),
           Malloc(wide),   Malloc(wide), Free(3)};
      array = 2;
      break;
    case Path::kPacked:
      e = {Malloc(packed), buffer};
      if (area > 0) e.insert(e.end(), {Malloc(area), Free(2)});
      break;
    case Path::kPackedFallback:
      e = {Malloc(packed), buffer,       Free(0),
           Malloc(wide),   Malloc(wide), Free(3)};
      array = 2;
      break;
  }
  for (uint64_t n : writes) e.push_back(Write(n));
  e.push_back(Free(1));
  e.push_back(Free(array));
  return e;
}

const char kDigitsLetters[] = "0123456789ABCDEFGHIJ";

Bytes Zeros(size_t n) { return Bytes(n, 0); }

struct DiffCase {
  const char* name;
  Bytes old, new_bytes;
  std::vector<Record> records;
  std::vector<uint64_t> writes;
};

TEST(BsdiffTest, WorkedExamples) {
  const Bytes dl = B(kDigitsLetters);
  Bytes a_to_x = Zeros(20);
  a_to_x[10] = 0x37;
  const DiffCase cases[] = {
      {"identical",
       B("abcabc"),
       B("abcabc"),
       {{6, 0, -3, Zeros(6), {}}},
       {24, 6}},
      {"swapped halves",
       dl,
       B("ABCDEFGHIJ0123456789"),
       {{0, 0, 10, {}, {}},
        {10, 0, -20, Zeros(10), {}},
        {10, 0, -10, Zeros(10), {}}},
       {24, 24, 10, 24, 10}},
      {"X inserted",
       B("abcdefgh"),
       B("abcXdefgh"),
       {{3, 6, 4, Zeros(3), B("Xdefgh")}},
       {24, 3, 6}},
      {"XY inserted",
       dl,
       B("01234XY56789ABCDEFGHIJ"),
       {{5, 2, 0, Zeros(5), B("XY")}, {15, 0, -15, Zeros(15), {}}},
       {24, 5, 2, 24, 15}},
      {"A replaced",
       dl,
       B("0123456789xBCDEFGHIJ"),
       {{20, 0, -9, a_to_x, {}}},
       {24, 20}},
      {"I replaced",
       dl,
       B("0123456789ABCDEFGHxJ"),
       {{18, 2, 1, Zeros(18), B("xJ")}},
       {24, 18, 2}},
      {"J replaced",
       dl,
       B("0123456789ABCDEFGHIK"),
       {{19, 1, 0, Zeros(19), B("K")}},
       {24, 19, 1}},
      {"empty old", {}, B("hello"), {{0, 5, 0, {}, B("hello")}}, {24, 5}},
      {"empty new", B("hello"), {}, {}, {}},
      {"both empty", {}, {}, {}, {}},
  };
  for (const Setting& setting : kSettings) {
    for (const DiffCase& c : cases) {
      SCOPED_TRACE(std::string(setting.name) + ": " + c.name);
      Recorder rec;
      rec.options = OptionsFor(setting.path);
      EXPECT_EQ(rec.Run(c.old, c.new_bytes), 0);
      EXPECT_EQ(rec.events,
                Lifecycle(setting.path, static_cast<int64_t>(c.old.size()),
                          static_cast<int64_t>(c.new_bytes.size()), c.writes));
      std::vector<Record> records;
      ASSERT_TRUE(ParseRecords(rec, &records));
      EXPECT_EQ(records, c.records);
    }
  }
}

TEST(BsdiffTest, IdenticalFilesGiveOneRecord) {
  std::mt19937_64 rng(17);
  for (size_t n : {1u, 9u, 100u, 5000u}) {
    Bytes data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng() % 4);
    Recorder rec;
    ASSERT_EQ(rec.Run(data, data), 0);
    std::vector<Record> records;
    ASSERT_TRUE(ParseRecords(rec, &records));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].add, static_cast<int64_t>(n));
    EXPECT_EQ(records[0].copy, 0);
    EXPECT_EQ(records[0].add_bytes, Zeros(n));
  }
}

// The add bytes are formed in a buffer of at most kDiffBufferBytes and go
// out in writes of that size; the buffer never passes newsize + 1 bytes. A
// failed piece is the last write.
TEST(BsdiffTest, LongAddSectionsGoOutInPiecesOfTheBuffer) {
  constexpr uint64_t kB = kDiffBufferBytes;
  const struct {
    uint64_t n, buffer;
    std::vector<uint64_t> writes;
  } cases[] = {
      {kB - 2, kB - 1, {24, kB - 2}},
      {kB - 1, kB, {24, kB - 1}},
      {kB, kB, {24, kB}},
      {kB + 1, kB, {24, kB, 1}},
      {2 * kB + 100, kB, {24, kB, kB, 100}},
  };
  std::mt19937_64 rng(23);
  for (const auto& c : cases) {
    Bytes old(c.n), nw;
    for (auto& b : old) b = static_cast<uint8_t>(rng());
    nw = old;
    // Changed bytes in every piece, under the one alignment.
    for (uint64_t i = 7; i < c.n; i += 40000) nw[i] ^= 0x5A;
    Bytes diff(c.n);
    for (uint64_t i = 0; i < c.n; i++) {
      diff[i] = static_cast<uint8_t>(nw[i] - old[i]);
    }
    for (Path path : {Path::kNarrow, Path::kWide, Path::kPacked}) {
      SCOPED_TRACE(std::string(kSettings[static_cast<int>(path)].name) +
                   ", n " + std::to_string(c.n));
      Recorder rec;
      rec.options = OptionsFor(path);
      ASSERT_EQ(rec.Run(old, nw), 0);
      ASSERT_GE(rec.events.size(), 2u);
      EXPECT_EQ(rec.events[1], Malloc(c.buffer));
      EXPECT_EQ(rec.WriteCounts(), c.writes);
      std::vector<Record> records;
      ASSERT_TRUE(ParseRecords(rec, &records));
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].add_bytes, diff);
      for (int32_t result : {1, -1}) {
        Recorder failed;
        failed.options = rec.options;
        failed.fail_write = static_cast<int>(c.writes.size()) - 2;
        failed.fail_result = result;
        EXPECT_EQ(failed.Run(old, nw), -1);
        EXPECT_EQ(failed.WriteCounts(),
                  std::vector<uint64_t>(c.writes.begin(), c.writes.end() - 1));
      }
    }
  }
}

TEST(BsdiffTest, FailedAllocationFreesWhatItGot) {
  const Bytes old = B("abcdefgh"), new_bytes = B("abcXdefgh");
  struct Case {
    Path path;
    std::vector<Event> want;  // the calls when the last malloc listed fails
  };
  const Case cases[] = {
      {Path::kNarrow, {Malloc(36)}},
      {Path::kNarrow, {Malloc(36), Malloc(10), Free(0)}},
      {Path::kPlain, {Malloc(72)}},
      {Path::kPlain, {Malloc(72), Malloc(10), Free(0)}},
      {Path::kPlain, {Malloc(72), Malloc(10), Malloc(72), Free(1), Free(0)}},
      {Path::kNarrowFallback,
       {Malloc(36), Malloc(10), Free(0), Malloc(72), Free(1)}},
      {Path::kNarrowFallback,
       {Malloc(36), Malloc(10), Free(0), Malloc(72), Malloc(72), Free(1),
        Free(2)}},
      {Path::kWideFallback,
       {Malloc(72), Malloc(10), Malloc(72), Free(1), Free(0)}},
      {Path::kPacked, {Malloc(45)}},
      {Path::kPacked, {Malloc(45), Malloc(10), Free(0)}},
      {Path::kPackedFallback,
       {Malloc(45), Malloc(10), Free(0), Malloc(72), Free(1)}},
  };
  for (const Case& c : cases) {
    const int fail =
        static_cast<int>(std::count_if(
            c.want.begin(), c.want.end(),
            [](const Event& e) { return e.kind == Event::kMalloc; })) -
        1;
    SCOPED_TRACE(std::string(kSettings[static_cast<int>(c.path)].name) +
                 ", malloc " + std::to_string(fail));
    Recorder rec;
    rec.options = OptionsFor(c.path);
    rec.fail_malloc = fail;
    EXPECT_EQ(rec.Run(old, new_bytes), -1);
    EXPECT_EQ(rec.events, c.want);
  }
}

// 5-byte entries have no libdivsufsort behind the parallel sort: when it
// cannot have its working area, the plain sort takes over with a 64-bit
// array, and the records are the same.
TEST(BsdiffTest, PackedSortWithoutItsAreaFallsBackOnThePlainSort) {
  const Bytes old = B("abcdefgh"), new_bytes = B("abcXdefgh");
  Recorder plain;
  plain.options = OptionsFor(Path::kPlain);
  ASSERT_EQ(plain.Run(old, new_bytes), 0);
  const uint64_t area = parallel_sort_area(8, suffix_sort_threads(8, 0, 5), 5);
  Recorder rec;
  rec.options = OptionsFor(Path::kPacked);
  rec.fail_malloc = 2;
  ASSERT_EQ(rec.Run(old, new_bytes), 0);
  const std::vector<Event> start = {Malloc(45), Malloc(10), Malloc(area),
                                    Free(0),    Malloc(72), Malloc(72),
                                    Free(4)};
  ASSERT_GE(rec.events.size(), start.size());
  EXPECT_EQ(
      std::vector<Event>(rec.events.begin(), rec.events.begin() + start.size()),
      start);
  EXPECT_EQ(rec.Output(), plain.Output());
}

TEST(BsdiffTest, FailedWriteStopsAtOnce) {
  // Five writes: 24, 5, 2 for the first record, 24, 15 for the second. A
  // failure on any of them, with -1 or another value, is the last write.
  const Bytes old = B(kDigitsLetters), new_bytes = B("01234XY56789ABCDEFGHIJ");
  const std::vector<uint64_t> all = {24, 5, 2, 24, 15};
  for (Path path : {Path::kNarrow, Path::kNarrowFallback}) {
    for (int32_t result : {1, -1, 7}) {
      for (int fail = 0; fail < 5; fail++) {
        SCOPED_TRACE(std::string(kSettings[static_cast<int>(path)].name) +
                     ": write " + std::to_string(fail) + " returns " +
                     std::to_string(result));
        Recorder rec;
        rec.options = OptionsFor(path);
        rec.fail_write = fail;
        rec.fail_result = result;
        EXPECT_EQ(rec.Run(old, new_bytes), -1);
        EXPECT_EQ(rec.events, Lifecycle(path, 20, 22,
                                        {all.begin(), all.begin() + fail + 1}));
      }
    }
  }
}

// The record stream handed to the patch engine through an in-memory reader.
struct MemoryReader {
  const Bytes* data;
  size_t pos;
};

int32_t ReadMemory(const struct bspatch_stream* stream, void* buffer,
                   int32_t length) {
  auto* r = static_cast<MemoryReader*>(stream->opaque);
  if (length < 0 || r->data->size() - r->pos < static_cast<size_t>(length)) {
    return -1;
  }
  if (length > 0) std::memcpy(buffer, r->data->data() + r->pos, length);
  r->pos += static_cast<size_t>(length);
  return 0;
}

// Diffs, checks the shape of the record stream, and applies it.
void RoundTrip(const Bytes& old, const Bytes& new_bytes) {
  Recorder rec;
  ASSERT_EQ(rec.Run(old, new_bytes), 0);
  for (uint64_t n : rec.WriteCounts()) ASSERT_GT(n, 0u);
  std::vector<Record> records;
  ASSERT_TRUE(ParseRecords(rec, &records));
  const int64_t oldsize = static_cast<int64_t>(old.size());
  int64_t oldpos = 0, newpos = 0;
  for (const Record& r : records) {
    // Every add section lies inside the old bytes.
    ASSERT_GE(oldpos, 0);
    ASSERT_LE(oldpos + r.add, oldsize);
    oldpos += r.add + r.seek;
    newpos += r.add + r.copy;
  }
  ASSERT_EQ(newpos, static_cast<int64_t>(new_bytes.size()));

  const Bytes patch = rec.Output();
  MemoryReader reader{&patch, 0};
  bspatch_stream stream{&reader, ReadMemory};
  Bytes rebuilt(new_bytes.size(), 0);
  ASSERT_EQ(bspatch(old.data(), oldsize, rebuilt.data(),
                    static_cast<int64_t>(rebuilt.size()), &stream),
            0);
  ASSERT_EQ(rebuilt, new_bytes);
  ASSERT_EQ(reader.pos, patch.size());
}

TEST(BsdiffTest, RoundTripsThroughBspatch) {
  std::mt19937_64 rng(4242);
  auto random_bytes = [&](size_t n, int alphabet) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng() % alphabet);
    return b;
  };
  for (int round = 0; round < 300; round++) {
    const int alphabet = round % 4 == 0 ? 2 : round % 4 == 1 ? 16 : 256;
    const Bytes old = random_bytes(rng() % 3000, alphabet);
    Bytes nb = old;
    switch (round % 6) {
      case 0:  // unrelated
        nb = random_bytes(rng() % 3000, alphabet);
        break;
      case 1:  // scattered small edits
        for (int e = 0, n = 1 + rng() % 20; e < n && !nb.empty(); e++) {
          nb[rng() % nb.size()] = static_cast<uint8_t>(rng());
        }
        break;
      case 2:  // inserts
        for (int e = 0, n = 1 + rng() % 8; e < n; e++) {
          const Bytes ins = random_bytes(1 + rng() % 40, 256);
          nb.insert(nb.begin() + rng() % (nb.size() + 1), ins.begin(),
                    ins.end());
        }
        break;
      case 3:  // deletes
        for (int e = 0, n = 1 + rng() % 8; e < n && !nb.empty(); e++) {
          const size_t at = rng() % nb.size();
          const size_t len = std::min<size_t>(1 + rng() % 60, nb.size() - at);
          nb.erase(nb.begin() + at, nb.begin() + at + len);
        }
        break;
      case 4: {  // block moves
        for (int e = 0, n = 1 + rng() % 4; e < n && nb.size() > 2; e++) {
          const size_t at = rng() % nb.size();
          const size_t len = std::min<size_t>(1 + rng() % 400, nb.size() - at);
          Bytes moved(nb.begin() + at, nb.begin() + at + len);
          nb.erase(nb.begin() + at, nb.begin() + at + len);
          nb.insert(nb.begin() + rng() % (nb.size() + 1), moved.begin(),
                    moved.end());
        }
        break;
      }
      case 5:  // empty on one side
        if (rng() % 2) {
          nb.clear();
        } else {
          nb = random_bytes(rng() % 100, 256);
          RoundTrip({}, nb);
        }
        break;
    }
    SCOPED_TRACE("round " + std::to_string(round));
    RoundTrip(old, nb);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Small old and new pairs of the shapes the engine meets: random data,
// scattered edits, inserts and deletes, moved blocks, runs of one byte,
// periodic text with edits, and near-copies.
std::vector<std::pair<std::string, std::pair<Bytes, Bytes>>> GeneratedPairs() {
  std::mt19937_64 rng(777);
  auto random_bytes = [&](size_t n, int alphabet) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng() % alphabet);
    return b;
  };
  auto edit = [&](Bytes b, int edits) {
    for (int e = 0; e < edits && !b.empty(); e++) {
      b[rng() % b.size()] = static_cast<uint8_t>(rng());
    }
    return b;
  };
  auto insert_delete = [&](Bytes b, int times) {
    for (int e = 0; e < times; e++) {
      const Bytes ins = random_bytes(1 + rng() % 50, 256);
      b.insert(b.begin() + rng() % (b.size() + 1), ins.begin(), ins.end());
      if (b.size() < 2) continue;
      const size_t at = rng() % b.size();
      const size_t len = std::min<size_t>(1 + rng() % 50, b.size() - at);
      b.erase(b.begin() + at, b.begin() + at + len);
    }
    return b;
  };
  auto move_blocks = [&](Bytes b, int times) {
    for (int e = 0; e < times && b.size() > 2; e++) {
      const size_t at = rng() % b.size();
      const size_t len = std::min<size_t>(1 + rng() % 800, b.size() - at);
      Bytes moved(b.begin() + at, b.begin() + at + len);
      b.erase(b.begin() + at, b.begin() + at + len);
      b.insert(b.begin() + rng() % (b.size() + 1), moved.begin(), moved.end());
    }
    return b;
  };
  auto periodic = [&](size_t n, const std::string& line) {
    Bytes b;
    while (b.size() < n) b.insert(b.end(), line.begin(), line.end());
    b.resize(n);
    return b;
  };

  std::vector<std::pair<std::string, std::pair<Bytes, Bytes>>> pairs;
  auto add = [&](std::string name, Bytes old, Bytes nb) {
    pairs.push_back({std::move(name), {std::move(old), std::move(nb)}});
  };
  for (size_t n : {0u, 1u, 100u, 3000u, 20000u}) {
    // Appended, not concatenated: g++ 12 warns falsely on `"x" + string`.
    std::string size = " size ";
    size += std::to_string(n);
    for (int alphabet : {2, 256}) {
      std::string a = " alphabet ";
      a += std::to_string(alphabet);
      add("unrelated" + size + a, random_bytes(n, alphabet),
          random_bytes(n + 7, alphabet));
      const Bytes old = random_bytes(n, alphabet);
      add("small edits" + size + a, old, edit(old, 1 + n / 200));
    }
    const Bytes old = random_bytes(n, 16);
    add("inserts and deletes" + size, old, insert_delete(old, 5));
    add("block moves" + size, old, move_blocks(old, 4));
    add("near-copy" + size, old,
        edit(move_blocks(insert_delete(old, 2), 1), 3));
    add("zeros grown" + size, Bytes(n, 0), Bytes(n + n / 5 + 1, 0));
    Bytes runs;
    while (runs.size() < n) runs.insert(runs.end(), 1 + rng() % 300, rng() % 3);
    add("runs" + size, runs, edit(insert_delete(runs, 3), 4));
    if (n >= 100) {
      auto [image_old, image_new] = ImageLike(rng, n / 40, n / 10);
      add("image-like" + size, std::move(image_old), std::move(image_new));
    }
    const Bytes text =
        periodic(n, "the quick brown fox jumps over the lazy dog\n");
    add("periodic text" + size, text, edit(insert_delete(text, 3), 5));
  }
  return pairs;
}

TEST(BsdiffTest, EveryPathWritesThePlainEnginesBytes) {
  // Besides the sorting paths: searches ahead on several threads and on one
  // thread; each plain and by reference from the first search on, and each
  // with and without the filter that lets the scan pass positions by.
  std::vector<std::pair<std::string, bsdiff_options>> settings;
  for (const Setting& setting : kSettings) {
    settings.push_back({setting.name, OptionsFor(setting.path)});
  }
  // In segments from 2 threads to kMaxSegmentThreads, the ring above.
  for (int threads : {1, 2, 3, 4, 8, kMaxSegmentThreads + 1}) {
    for (bool reference : {false, true}) {
      bsdiff_options o = OptionsFor(Path::kNarrow);
      o.threads = threads;
      o.index_ratio = reference ? kBsdiffAtOnce : kBsdiffDefault;
      settings.push_back({std::to_string(threads) + " threads" +
                              (reference ? " by reference" : ""),
                          o});
      // With the filter of old strings from the first position on.
      o.grams_after = kBsdiffAtOnce;
      settings.push_back({std::to_string(threads) + " threads" +
                              (reference ? " by reference" : "") +
                              " passing by",
                          o});
    }
  }
  for (const auto& [name, pair] : GeneratedPairs()) {
    const auto& [old, new_bytes] = pair;
    Recorder plain;
    plain.options = OptionsFor(Path::kPlain);
    ASSERT_EQ(plain.Run(old, new_bytes), 0) << name;
    const Bytes want = plain.Output();
    for (const auto& [setting, options] : settings) {
      SCOPED_TRACE(setting + ": " + name);
      Recorder rec;
      rec.options = options;
      ASSERT_EQ(rec.Run(old, new_bytes), 0);
      ASSERT_EQ(rec.Output(), want);
      ASSERT_TRUE(std::all_of(rec.blocks.begin(), rec.blocks.end(),
                              [](void* p) { return p == nullptr; }));
    }
  }
}

// The suffix array the scan searches, as its block holds it at the first
// write: the plain sort's, the empty suffix first (I[0] == oldsize), on both
// sides of the switches from 32-bit to 5-byte and to 64-bit entries,
// whichever sort made it.
TEST(BsdiffTest, ScansTheSuffixArrayOfTheOldBytes) {
  std::mt19937_64 rng(23);
  Bytes random(5000);
  for (auto& b : random) b = static_cast<uint8_t>(rng() % 4);
  const std::pair<const char*, Bytes> olds[] = {
      {"empty", {}},
      {"banana", B("banana")},
      {"zeros", Zeros(3000)},
      {"four symbols, a block twice",
       Cat(random, Bytes(random.begin(), random.begin() + 900))},
  };
  struct Case {
    const char* name;
    int64_t limit_past_oldsize;   // narrow_limit - oldsize
    int64_t packed_past_oldsize;  // packed_limit - oldsize
    bool fail_fast_sort;
    uint64_t entry;  // bytes per entry of the array
  };
  const Case cases[] = {
      {"32-bit entries, oldsize just below the limit", 1, 1, false, 4},
      {"5-byte entries, oldsize at the limit", 0, 1, false, 5},
      {"64-bit entries, oldsize at both limits", 0, 0, false, 8},
      {"plain sort after a failed fast sort, below the limit", 1, 1, true, 8},
      {"plain sort after a failed fast sort, at the limit", 0, 1, true, 8},
      {"plain sort after a failed fast sort, at both limits", 0, 0, true, 8},
  };
  for (const auto& [name, old] : olds) {
    const int64_t n = static_cast<int64_t>(old.size());
    // Edits and a tail that keep the output buffer's size off the array's.
    Bytes new_bytes = Cat(old, B("and a tail"));
    for (size_t i = 7; i < old.size(); i += 101) new_bytes[i] ^= 0x55;
    const std::vector<int64_t> want = NaiveSuffixArray(old);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.name);
      Recorder rec;
      rec.options.narrow_limit = n + c.limit_past_oldsize;
      rec.options.packed_limit = n + c.packed_past_oldsize;
      rec.options.fail_fast_sort = c.fail_fast_sort;
      rec.keep_first_write = true;
      ASSERT_EQ(rec.Run(old, new_bytes), 0);
      const uint64_t bytes = static_cast<uint64_t>(n + 1) * c.entry;
      size_t i = 0;
      while (i < rec.kept.size() &&
             (rec.kept[i].empty() || rec.sizes[i] != bytes)) {
        i++;
      }
      ASSERT_LT(i, rec.kept.size()) << "no block of " << bytes << " bytes";
      std::vector<int64_t> I(n + 1);
      for (int64_t r = 0; r <= n; r++) {
        if (c.entry == 4) {
          int32_t v;
          std::memcpy(&v, rec.kept[i].data() + 4 * r, 4);
          I[r] = v;
        } else if (c.entry == 5) {
          index40 v;
          std::memcpy(&v, rec.kept[i].data() + 5 * r, 5);
          I[r] = v;
        } else {
          std::memcpy(&I[r], rec.kept[i].data() + 8 * r, 8);
        }
      }
      EXPECT_EQ(I[0], n);
      EXPECT_EQ(I, want);
    }
  }
}

// The searches ahead take their ring, the lcp index and the filter of old
// strings through the stream; when they cannot have them, the scan goes on
// without and writes the same records.
TEST(BsdiffTest, GoesOnWithoutTheWindowOrTheIndex) {
  const auto pairs = GeneratedPairs();
  const auto& [name, pair] = pairs[pairs.size() - 1];
  const auto& [old, new_bytes] = pair;
  Recorder plain;
  plain.options = OptionsFor(Path::kPlain);
  ASSERT_EQ(plain.Run(old, new_bytes), 0);
  struct Case {
    const char* name;
    int threads;
    int64_t index_ratio;
    int64_t grams_after;
    int fail;  // which malloc returns null; none after it
  };
  const int ring = kMaxSegmentThreads + 1;  // the fewest threads it runs on
  const Case cases[] = {
      {"ring", ring, 0, 0, 2},
      {"memo", 1, 0, 0, 2},
      {"ring, then memo", ring, 0, 0, 3},
      {"index ranks", 1, kBsdiffAtOnce, 0, 3},
      {"index lcp", 1, kBsdiffAtOnce, 0, 4},
      {"index tables", 1, kBsdiffAtOnce, 0, 5},
      {"ring, then index", ring, kBsdiffAtOnce, 0, 2},
      {"filter", 1, 0, kBsdiffAtOnce, 3},
      {"ring, then filter", ring, 0, kBsdiffAtOnce, 2},
      // In segments: their list, their logs, the free list, the other
      // threads' memo, the first scan's tables; then the scan alone.
      {"segments", 2, 0, 0, 2},
      {"segments' logs", 2, 0, 0, 3},
      {"segments' free list", 3, 0, 0, 4},
      {"segments' memos", 3, 0, 0, 5},
      {"segments, then index", 3, kBsdiffAtOnce, 0, 7},
      {"segments, then filter", 2, 0, kBsdiffAtOnce, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " on " + name);
    Recorder rec;
    rec.options.threads = c.threads;
    rec.options.index_ratio = c.index_ratio;
    rec.options.grams_after = c.grams_after;
    rec.fail_malloc = c.fail;
    ASSERT_EQ(rec.Run(old, new_bytes), 0);
    EXPECT_EQ(rec.Output(), plain.Output());
    int mallocs = 0;
    for (const Event& e : rec.events) mallocs += e.kind == Event::kMalloc;
    if (c.threads == 1) {
      EXPECT_EQ(mallocs, c.fail + 1);  // no second try
    }
    EXPECT_TRUE(std::all_of(rec.blocks.begin(), rec.blocks.end(),
                            [](void* p) { return p == nullptr; }));
  }
}

// On old files of 4 MiB or more the scan takes a deeper table of first
// probes from the stream, right after the suffix array and the buffer; with
// it or, when that allocation fails, without it, the records are the plain
// engine's.
TEST(BsdiffTest, DeepTableOfFirstProbesOrNone) {
  std::mt19937_64 rng(4242);
  Bytes old(size_t{4} << 20);
  for (auto& b : old) b = static_cast<uint8_t>(rng() % 16);
  // A stretch with edits, where the scan mostly jumps, then one of new
  // bytes, where it searches at every position.
  Bytes new_bytes(old.begin(), old.begin() + (1 << 20));
  for (int e = 0; e < 500; e++) {
    new_bytes[rng() % new_bytes.size()] = static_cast<uint8_t>(rng());
  }
  for (int i = 0; i < 1 << 18; i++) {
    new_bytes.push_back(static_cast<uint8_t>(rng() % 16));
  }
  Recorder plain;
  plain.options = OptionsFor(Path::kPlain);
  ASSERT_EQ(plain.Run(old, new_bytes), 0);
  // The third request is the table, the fourth the starts by first bytes.
  for (int fail : {-1, 2, 3}) {
    SCOPED_TRACE(fail < 0    ? "with the table and the starts"
                 : fail == 2 ? "without the table"
                             : "without the starts");
    Recorder rec;
    rec.options.threads = 1;
    rec.fail_malloc = fail;
    ASSERT_EQ(rec.Run(old, new_bytes), 0);
    EXPECT_EQ(rec.Output(), plain.Output());
    ASSERT_GE(rec.events.size(), 4u);
    EXPECT_EQ(rec.events[2], Malloc(uint64_t{1} << 20));  // 2^16 nodes
    EXPECT_EQ(rec.events[3], Malloc(kTopStarts * sizeof(top_start)));
    EXPECT_TRUE(std::all_of(rec.blocks.begin(), rec.blocks.end(),
                            [](void* p) { return p == nullptr; }));
  }
}

}  // namespace

namespace {

// Where the old file's last bytes start the new bytes, the plain search can
// send itself down past a longer match and give a shorter one.
// The scan passes a position by only where that cannot happen there, and
// searches the last one it passed by after all where the next search may
// have gone so. Pairs of a few letters, the new file the old one with many
// letters changed: the first changes its records when the scan passes
// positions by regardless, the other two when it does not search again.
TEST(BsdiffTest, PassesByOnlyWhereTheMatchIsTheLongest) {
  for (uint64_t seed : {9935, 646, 2339}) {
    std::mt19937_64 rng(seed);
    const int alphabet = 2 + seed % 7;
    const size_t n = 200 + rng() % 3000;
    Bytes old(n);
    for (auto& x : old) x = static_cast<uint8_t>(rng() % alphabet);
    Bytes new_bytes = old;
    const size_t edits = 1 + n / (3 + seed % 20);
    for (size_t e = 0; e < edits; e++) {
      new_bytes[rng() % n] = static_cast<uint8_t>(rng() % alphabet);
    }
    Recorder plain;
    plain.options = OptionsFor(Path::kPlain);
    ASSERT_EQ(plain.Run(old, new_bytes), 0);
    for (int threads : {1, 3}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", " +
                   std::to_string(threads) + " threads");
      Recorder rec;
      rec.options = OptionsFor(Path::kNarrow);
      rec.options.threads = threads;
      rec.options.grams_after =
          kBsdiffAtOnce;  // the filter from the first position
      ASSERT_EQ(rec.Run(old, new_bytes), 0);
      EXPECT_EQ(rec.Output(), plain.Output());
    }
  }
}

}  // namespace
