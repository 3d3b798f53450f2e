/*
 * Builds the lcp index over suffix arrays of generated texts and compares it with answers worked
 * out byte by byte. The input makers feed SuffixArray, and its array goes with the text into
 * lcp_index_build, which allocates through a Heap. Check settles the values of a build on one
 * thread; the later tests compare builds with each other across thread counts, refuse mallocs one
 * by one and stop builds from their reports. An index has to go back through the stream it was
 * built with before the heap's live list is tested for being empty.
 */
#include "bsdiff/lcp_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bsdiff/run_parts.h"
#include "bsdiff/suffix_sort.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A stream whose mallocs are counted and checked: it can refuse one request,
// fills every block with garbage and knows which blocks are still out.
struct Heap {
  std::vector<void*> live;
  int mallocs = 0;
  int fail_malloc = -1;  // index of the malloc request that returns null
  std::mt19937_64 rng{5};

  // Nothing here is locked, so the build must allocate and free on one thread at a time, even when
  // several threads fill the index.
  static void* Malloc(struct bsdiff_stream* stream, uint64_t size) {
    auto* h = static_cast<Heap*>(stream->opaque);
    // The count before the increment is compared, so a refused request is counted too: with
    // fail_malloc = 2 the third request fails and mallocs ends at 3 or more. The default -1
    // matches no request.
    if (h->mallocs++ == h->fail_malloc) return nullptr;
    auto* p = static_cast<uint8_t*>(std::malloc(size));
    for (uint64_t i = 0; i < size; i++) p[i] = static_cast<uint8_t>(h->rng());
    h->live.push_back(p);
    return p;
  }
  static void Free(struct bsdiff_stream* stream, void* ptr) {
    auto* h = static_cast<Heap*>(stream->opaque);
    auto it = std::find(h->live.begin(), h->live.end(), ptr);
    // A failed ASSERT returns from Free, so a foreign pointer never reaches std::free. Null is not
    // in the list either: a free of null fails here.
    ASSERT_NE(it, h->live.end()) << "free of a block the heap did not give";
    h->live.erase(it);
    std::free(ptr);
  }
  static int32_t Write(struct bsdiff_stream*, const void*, int32_t) {
    return -1;
  }

  Heap() = default;
  // The stream's opaque pointer is this object's address; a copy would go on counting in the
  // original.
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;
  bsdiff_stream stream{this, Malloc, Free, Write};
};

// One entry more than there are bytes, for the empty suffix, which sorts first: "ab" gives {2, 0,
// 1}. The check is an EXPECT because ASSERT needs a function that returns void.
std::vector<int32_t> SuffixArray(const Bytes& old) {
  std::vector<int32_t> I(old.size() + 1);
  EXPECT_EQ(
      suffix_sort(old.data(), static_cast<int64_t>(old.size()), I.data(), 1),
      0);
  return I;
}

// Either position may be n, the empty suffix, which gives 0. In "abcabc", positions 0 and 3 give
// 3, where q + h reaches the end.
int64_t DirectLcp(const Bytes& old, int64_t p, int64_t q) {
  const int64_t n = static_cast<int64_t>(old.size());
  int64_t h = 0;
  while (p + h < n && q + h < n && old[p + h] == old[q + h]) h++;
  return h;
}

struct Input {
  std::string name;
  Bytes bytes;
};

Bytes Random(size_t n, int symbols, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  // With 256 symbols the sum runs from 97 to 352 and the cast wraps it, so every byte value can
  // occur; with 1 symbol all bytes are 'a'.
  for (auto& c : b) c = static_cast<uint8_t>('a' + rng() % symbols);
  return b;
}

Bytes Periodic(size_t n, const std::string& unit) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++)
    b[i] = static_cast<uint8_t>(unit[i % unit.size()]);
  return b;
}

// A random stretch repeated with a few changed bytes: long, uneven lcp runs.
Bytes Repeats(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes unit = Random(1000, 4, seed);
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = unit[i % unit.size()];
  // For 70000 bytes this makes 140 changes over 70 copies of the unit, about two a copy. A
  // position drawn twice gets its old byte back.
  for (size_t i = 0; i < n / 500; i++) b[rng() % n] ^= 1;
  return b;
}

// Old sizes at and around the block (32 entries) and group (512 entries)
// edges; the index holds oldsize + 1 entries.
std::vector<Input> Inputs() {
  std::vector<Input> in;
  in.push_back({"empty", {}});
  in.push_back({"one byte", {'x'}});
  // 31 bytes make 32 entries, exactly one block, and 32 bytes start a second one; 511 and 512 do
  // the same for a group.
  for (size_t n : {2, 30, 31, 32, 33, 63, 64, 511, 512, 513, 1200}) {
    in.push_back({"equal " + std::to_string(n), Bytes(n, 'a')});
  }
  in.push_back({"periodic 3", Periodic(700, "abc")});
  // Each of the 31 letters starts 64 or 65 suffixes, so the lcp drops to 0 at steps that drift
  // against the block edges.
  in.push_back(
      {"periodic 31", Periodic(2000, "abcdefghijklmnopqrstuvwxyz01234")});
  for (int symbols : {1, 2, 4, 256}) {
    for (size_t n : {1, 7, 31, 32, 33, 95, 96, 97, 300, 511, 512, 513, 1023,
                     8191, 8192, 8193, 20000}) {
      if (symbols == 1 && n > 2000) continue;  // equal bytes: quadratic oracle
      in.push_back(
          {"random " + std::to_string(symbols) + "/" + std::to_string(n),
           Random(n, symbols, n * 7 + symbols)});
    }
  }
  in.push_back({"repeats 70000", Repeats(70000, 3)});
  return in;
}

// Checks the rank and lcp arrays and the lookup between slots against
// direct comparison of the suffixes: every pair when the input is small,
// else pairs near block and group edges and random pairs against the
// minimum over the checked lcp array.
void Check(const Input& input) {
  SCOPED_TRACE(input.name);
  const Bytes& old = input.bytes;
  const int64_t n = static_cast<int64_t>(old.size());
  const std::vector<int32_t> I = SuffixArray(old);
  Heap heap;
  lcp_index index;
  ASSERT_EQ(lcp_index_build(&index, I.data(), old.data(), n, 1, &heap.stream),
            0);
  EXPECT_EQ(index.oldsize, n);
  // The rank array must be the inverse of I, over all n + 1 positions.
  for (int64_t r = 0; r <= n; r++) ASSERT_EQ(index.rank[I[r]], r);
  ASSERT_EQ(index.lcp[0], 0);
  for (int64_t r = 1; r <= n; r++) {
    ASSERT_EQ(index.lcp[r], DirectLcp(old, I[r - 1], I[r])) << "slot " << r;
  }

  // At 300 bytes this is 301 * 300 = 90300 pairs, each in both orders.
  if (n <= 300) {
    for (int64_t a = 0; a <= n; a++) {
      for (int64_t b = 0; b <= n; b++) {
        if (a == b) continue;
        ASSERT_EQ(lcp_index_between(&index, a, b), DirectLcp(old, I[a], I[b]))
            << "slots " << a << ", " << b;
      }
    }
  } else {
    const std::vector<int32_t> lcp(index.lcp, index.lcp + n + 1);
    // The lcp of two slots is the minimum over the entries after the lower one up to the higher:
    // slots 3 and 6 take entries 4, 5 and 6, as entry 3 belongs to slots 2 and 3. The slots must
    // differ, or the range is empty.
    auto expected = [&](int64_t a, int64_t b) {
      const int64_t lo = std::min(a, b), hi = std::max(a, b);
      return *std::min_element(lcp.begin() + lo + 1, lcp.begin() + hi + 1);
    };
    std::vector<std::pair<int64_t, int64_t>> pairs;
    std::mt19937_64 rng(static_cast<uint64_t>(n));
    for (int64_t edge = 0; edge <= n; edge += lcp_index_block) {
      // Every block edge up to 1088 is tried, then group edges only, which keeps the long inputs
      // quick.
      if (edge > 1100 && edge % (lcp_index_block * lcp_index_group) != 0) {
        continue;
      }
      for (int64_t d : {-2, -1, 0, 1, 2}) {
        const int64_t a = edge + d;
        if (a < 0 || a > n) continue;
        // The lengths keep a range inside a block, take it across an edge or let it span whole
        // blocks and groups. From slot 31, length 1 reads entry 32 alone, the first of the second
        // block.
        for (int64_t len :
             {1, 2, 31, 32, 33, 511, 512, 513, 1000, 8192, 9000}) {
          if (a + len <= n) pairs.push_back({a, a + len});
        }
        pairs.push_back({a, static_cast<int64_t>(rng() % (n + 1))});
      }
    }
    for (int i = 0; i < 3000; i++) {
      pairs.push_back({static_cast<int64_t>(rng() % (n + 1)),
                       static_cast<int64_t>(rng() % (n + 1))});
    }
    pairs.push_back({0, n});
    for (auto [a, b] : pairs) {
      if (a == b) continue;
      ASSERT_EQ(lcp_index_between(&index, a, b), expected(a, b))
          << "slots " << a << ", " << b;
      ASSERT_EQ(lcp_index_between(&index, b, a), expected(a, b))
          << "slots " << b << ", " << a;
    }
    // The pairs above rest on the minimum rule; these few compare the text itself, which can cost
    // a long scan each.
    for (int i = 0; i < 50; i++) {
      const int64_t a = static_cast<int64_t>(rng() % (n + 1));
      const int64_t b = static_cast<int64_t>(rng() % (n + 1));
      if (a != b) {
        ASSERT_EQ(lcp_index_between(&index, a, b), DirectLcp(old, I[a], I[b]));
      }
    }
  }
  lcp_index_free(&index, &heap.stream);
  EXPECT_TRUE(heap.live.empty());
  EXPECT_EQ(index.rank, nullptr);
}

TEST(LcpIndexTest, MatchesDirectComparison) {
  for (const Input& input : Inputs()) Check(input);
}

// The threaded build splits the text, the slots and the blocks into parts;
// parts shorter than a block or than the lcp loop's prefetch distance, and
// more threads than entries, must still give the one thread's index.
TEST(LcpIndexTest, EveryThreadCountBuildsTheSameIndex) {
  const std::vector<Input> inputs = {{"empty", {}},
                                     {"one byte", {'x'}},
                                     {"equal 1200", Bytes(1200, 'a')},
                                     {"periodic 3", Periodic(700, "abc")},
                                     {"random 4/20000", Random(20000, 4, 3)},
                                     {"repeats 70000", Repeats(70000, 3)}};
  for (const Input& input : inputs) {
    SCOPED_TRACE(input.name);
    const Bytes& old = input.bytes;
    const int64_t n = static_cast<int64_t>(old.size());
    const std::vector<int32_t> I = SuffixArray(old);
    Heap heap;
    lcp_index one;
    ASSERT_EQ(lcp_index_build(&one, I.data(), old.data(), n, 1, &heap.stream),
              0);
    // The comparison below runs from block_table through the block levels and on through the group
    // levels, so it relies on their lying in one stretch. The group levels are the bit length of
    // the group count: 5 groups have 3. The count must not be 0, for which the builtin is
    // undefined.
    const int64_t tables =
        lcp_index_block_levels * one.blocks +
        (64 - __builtin_clzll(static_cast<uint64_t>(one.groups))) * one.groups;
    for (int threads : {2, 3, 8, 64}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      lcp_index many;
      ASSERT_EQ(lcp_index_build(&many, I.data(), old.data(), n, threads,
                                &heap.stream),
                0);
      // The ranges below are sized by the first index but also read from the second, so unequal
      // counts must end the test first.
      ASSERT_EQ(many.blocks, one.blocks);
      ASSERT_EQ(many.groups, one.groups);
      EXPECT_TRUE(std::equal(one.rank, one.rank + n + 1, many.rank));
      // This goes past the n + 1 entries to the end of the last block: the padding must be written
      // as well, since each block from the heap holds different garbage.
      EXPECT_TRUE(std::equal(one.lcp, one.lcp + one.blocks * lcp_index_block,
                             many.lcp));
      EXPECT_TRUE(std::equal(one.block_table, one.block_table + tables,
                             many.block_table));
      lcp_index_free(&many, &heap.stream);
    }
    lcp_index_free(&one, &heap.stream);
    EXPECT_TRUE(heap.live.empty());
  }
}

TEST(LcpIndexTest, AllocationFailureGivesEverythingBack) {
  const Bytes old = Random(5000, 2, 1);
  const std::vector<int32_t> I = SuffixArray(old);
  int taken = 0;
  {
    Heap heap;
    lcp_index index;
    ASSERT_EQ(
        lcp_index_build(&index, I.data(), old.data(), 5000, 1, &heap.stream),
        0);
    // A full build tells how many requests there are to refuse; the loop then refuses each in turn
    // with the same input and thread count.
    taken = heap.mallocs;
    lcp_index_free(&index, &heap.stream);
    EXPECT_TRUE(heap.live.empty());
  }
  for (int fail = 0; fail < taken; fail++) {
    SCOPED_TRACE("failing malloc " + std::to_string(fail));
    Heap heap;
    heap.fail_malloc = fail;
    lcp_index index;
    EXPECT_EQ(
        lcp_index_build(&index, I.data(), old.data(), 5000, 1, &heap.stream),
        -1);
    // The build must give up at the refused request and ask for nothing more.
    EXPECT_EQ(heap.mallocs, fail + 1);
    EXPECT_TRUE(heap.live.empty());
    EXPECT_EQ(index.rank, nullptr);
    EXPECT_EQ(index.lcp, nullptr);
    EXPECT_EQ(index.block_table, nullptr);
    EXPECT_EQ(index.group_table, nullptr);
    lcp_index_free(&index, &heap.stream);  // an empty record frees nothing
  }
}

// Reports every MiB or so on the caller's thread: they change nothing in
// the index, and one that asks to stop ends the build with everything given
// back.
struct Stopper {
  int calls = 0, stop_at = 0;
  static int32_t Report(void* opaque) {
    auto* s = static_cast<Stopper*>(opaque);
    // Counting starts at 1, so the default stop_at of 0 never stops a build and only counts the
    // reports.
    return ++s->calls == s->stop_at ? 1 : 0;
  }
};

TEST(LcpIndexTest, ReportsAndStopsWhenAsked) {
  const Bytes old = Repeats((2 << 20) + 5, 9);
  const int64_t n = static_cast<int64_t>(old.size());
  const std::vector<int32_t> I = SuffixArray(old);
  for (int threads : {1, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    Heap heap;
    lcp_index plain, reported;
    ASSERT_EQ(
        lcp_index_build(&plain, I.data(), old.data(), n, threads, &heap.stream),
        0);
    Stopper counting;
    const build_report report{Stopper::Report, &counting};
    ASSERT_EQ(lcp_index_build(&reported, I.data(), old.data(), n, threads,
                              &heap.stream, &report),
              0);
    // At least two reports are needed for the second stop below to be reached.
    EXPECT_GE(counting.calls, 2);
    EXPECT_TRUE(std::equal(
        plain.lcp, plain.lcp + plain.blocks * lcp_index_block, reported.lcp));
    EXPECT_TRUE(std::equal(plain.rank, plain.rank + n + 1, reported.rank));
    // Both indexes go back before the stopped builds, so that an empty live list there speaks for
    // those builds alone.
    lcp_index_free(&reported, &heap.stream);
    lcp_index_free(&plain, &heap.stream);
    // The first, the second and the last.
    for (int stop_at : {1, 2, counting.calls}) {
      Stopper stopper;
      stopper.stop_at = stop_at;
      const build_report stopping{Stopper::Report, &stopper};
      lcp_index index;
      EXPECT_EQ(lcp_index_build(&index, I.data(), old.data(), n, threads,
                                &heap.stream, &stopping),
                -1)
          << "stopped at " << stop_at;
      // No report may follow the one that asked to stop. Stopping at the last one also needs the
      // number of reports to be the same in each build with these threads.
      EXPECT_EQ(stopper.calls, stop_at);
      EXPECT_EQ(index.lcp, nullptr);
      EXPECT_TRUE(heap.live.empty());
    }
  }
}

}  // namespace
