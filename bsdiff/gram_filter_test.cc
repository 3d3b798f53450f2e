#include "bsdiff/gram_filter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bsdiff/run_parts.h"

namespace {

using Bytes = std::vector<uint8_t>;

bsdiff_stream HeapStream() {
  bsdiff_stream stream{};
  stream.malloc = [](bsdiff_stream*, uint64_t size) {
    return std::malloc(size);
  };
  stream.free = [](bsdiff_stream*, void* p) { std::free(p); };
  return stream;
}

Bytes Random(size_t n, int alphabet, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng() % alphabet);
  return b;
}

bool MayHold(const gram_filter& f, const uint8_t* p) {
  return gram_filter_may_hold(&f, gram_filter_hash(p));
}

// The filter may answer yes wrongly, never no: every string of the old
// bytes is held, on random bytes, on few symbols and on short inputs.
TEST(GramFilterTest, HoldsEveryOldString) {
  for (size_t n : {0u, 8u, 9u, 10u, 1000u, 200000u}) {
    for (int alphabet : {2, 256}) {
      const Bytes old = Random(n, alphabet, n + alphabet);
      bsdiff_stream stream = HeapStream();
      gram_filter f;
      ASSERT_EQ(gram_filter_build(&f, old.data(), n, 1, &stream), 0);
      for (size_t q = 0; q + gram_filter_length <= n; q++) {
        ASSERT_TRUE(MayHold(f, old.data() + q)) << n << " at " << q;
      }
      gram_filter_free(&f, &stream);
      EXPECT_EQ(f.words, nullptr);
    }
  }
}

// Unrelated strings are mostly ruled out, and none at all by the filter of
// a file too short to hold one.
TEST(GramFilterTest, RulesOutMostOtherStrings) {
  bsdiff_stream stream = HeapStream();
  const Bytes old = Random(1 << 20, 256, 1);
  const Bytes other = Random(100000 + gram_filter_length, 256, 2);
  gram_filter f;
  ASSERT_EQ(gram_filter_build(&f, old.data(), old.size(), 1, &stream), 0);
  int yes = 0;
  for (size_t p = 0; p < 100000; p++) yes += MayHold(f, other.data() + p);
  EXPECT_LT(yes, 100000 / 15);  // about one in thirty
  gram_filter_free(&f, &stream);

  gram_filter tiny;
  ASSERT_EQ(gram_filter_build(&tiny, old.data(), 8, 4, &stream), 0);
  for (size_t p = 0; p < 1000; p++)
    EXPECT_FALSE(MayHold(tiny, other.data() + p));
  gram_filter_free(&tiny, &stream);
}

// On several threads the filter is the one thread's, word for word: from
// one thread per MiB of strings on, up to more threads than that allows.
TEST(GramFilterTest, SameOnAnyNumberOfThreads) {
  bsdiff_stream stream = HeapStream();
  const Bytes old = Random((5 << 20) + 3, 256, 4);
  gram_filter one;
  ASSERT_EQ(gram_filter_build(&one, old.data(), old.size(), 1, &stream), 0);
  for (int threads : {2, 3, 5, 64}) {
    gram_filter f;
    ASSERT_EQ(gram_filter_build(&f, old.data(), old.size(), threads, &stream),
              0);
    ASSERT_EQ(f.nwords, one.nwords);
    EXPECT_EQ(std::memcmp(f.words, one.words, f.nwords * sizeof(uint64_t)), 0)
        << threads << " threads";
    gram_filter_free(&f, &stream);
  }
  gram_filter_free(&one, &stream);
}

TEST(GramFilterTest, RefusedBlockLeavesNothingToFree) {
  bsdiff_stream stream = HeapStream();
  stream.malloc = [](bsdiff_stream*, uint64_t) -> void* { return nullptr; };
  const Bytes old = Random(100, 256, 3);
  gram_filter f;
  EXPECT_EQ(gram_filter_build(&f, old.data(), old.size(), 1, &stream), -1);
  EXPECT_EQ(f.words, nullptr);
  gram_filter_free(&f, &stream);  // nothing to give back
}

// Reports every MiB of strings or so on the caller's thread: they change
// nothing in the filter, and the one that asks to stop ends the build with
// nothing to free.
TEST(GramFilterTest, ReportsAndStopsWhenAsked) {
  bsdiff_stream stream = HeapStream();
  const Bytes old = Random((5 << 20) + 3, 256, 6);
  gram_filter plain;
  ASSERT_EQ(gram_filter_build(&plain, old.data(), old.size(), 1, &stream), 0);
  struct Stopper {
    int calls = 0, stop_at = 0;
  };
  const auto count = [](void* opaque) -> int32_t {
    auto* s = static_cast<Stopper*>(opaque);
    return ++s->calls == s->stop_at ? 1 : 0;
  };
  for (int threads : {1, 2}) {
    Stopper counting;
    const build_report report{count, &counting};
    gram_filter f;
    ASSERT_EQ(gram_filter_build(&f, old.data(), old.size(), threads, &stream,
                                &report),
              0);
    EXPECT_GE(counting.calls, 2) << threads << " threads";
    ASSERT_EQ(f.nwords, plain.nwords);
    EXPECT_EQ(std::memcmp(f.words, plain.words, f.nwords * sizeof(uint64_t)), 0)
        << threads << " threads";
    gram_filter_free(&f, &stream);
    for (int stop_at = 1; stop_at <= counting.calls; stop_at++) {
      Stopper stopper;
      stopper.stop_at = stop_at;
      const build_report stopping{count, &stopper};
      EXPECT_EQ(gram_filter_build(&f, old.data(), old.size(), threads, &stream,
                                  &stopping),
                -1)
          << threads << " threads, stopped at " << stop_at;
      EXPECT_EQ(stopper.calls, stop_at);
      EXPECT_EQ(f.words, nullptr);
      EXPECT_EQ(f.nwords, 0u);
    }
  }
  gram_filter_free(&plain, &stream);
}

}  // namespace
