// Build time, memory and lookup speed of the lcp index on generated inputs.
//
//   lcp_bench [--sizes=64] [--kinds=random,text,repeats] [--queries=N]
//             [--seed=N] [--threads=N] [--huge-pages]
//
// For every kind and size (in MiB) it sorts the suffixes of an old file,
// builds the index over them (on --threads threads, default 1) and times
// three kinds of lookup, each over --queries pairs of slots: random pairs
// anywhere, pairs less than 64 slots apart, and the pairs a binary search of
// the whole suffix array asks for (the probe against both ends of the range,
// all the way down, for random targets). One line each; the checksum of the
// answers ties runs together. With --huge-pages the index's blocks are 2 MiB
// aligned and advised to be backed by huge pages, which saves most of the page
// walks of a lookup.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_inputs.h"
#include "bsdiff/lcp_index.h"
#include "bsdiff/suffix_sort.h"

namespace {

using bench::Bytes;
using bench::RandomBytes;
using bench::SplitList;
using bench::TextBytes;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// One random MiB over and over, each copy with a few hundred changed bytes:
// long shared prefixes everywhere, as between versions of a file.
Bytes RepeatBytes(size_t n, std::mt19937_64& rng) {
  const Bytes unit = RandomBytes(1 << 20, rng);
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = unit[i % unit.size()];
  for (size_t i = 0; i < n / 4096; i++)
    b[rng() % n] = static_cast<uint8_t>(rng());
  return b;
}

struct Counter {
  int64_t live = 0;
  int64_t peak = 0;
};
Counter counter;

bool huge_pages = false;

void* CountingMalloc(struct bsdiff_stream*, uint64_t size) {
  uint64_t* p = nullptr;
  if (huge_pages) {
    constexpr uint64_t kHuge = 2 << 20;
    p = static_cast<uint64_t*>(
        std::aligned_alloc(kHuge, (size + 16 + kHuge - 1) / kHuge * kHuge));
    if (p != nullptr) madvise(p, size + 16, MADV_HUGEPAGE);
  } else {
    p = static_cast<uint64_t*>(std::malloc(size + 16));
  }
  if (p == nullptr) return nullptr;
  p[0] = size;
  counter.live += static_cast<int64_t>(size);
  counter.peak = std::max(counter.peak, counter.live);
  return p + 2;
}
void CountingFree(struct bsdiff_stream*, void* ptr) {
  if (ptr == nullptr) return;
  auto* p = static_cast<uint64_t*>(ptr) - 2;
  counter.live -= static_cast<int64_t>(p[0]);
  std::free(p);
}
int32_t NoWrite(struct bsdiff_stream*, const void*, int32_t) { return -1; }

// Times lookups of the given pairs; returns ns per lookup.
double TimePairs(const lcp_index& index, const std::vector<int32_t>& pairs,
                 uint64_t* checksum) {
  const auto t = Clock::now();
  uint64_t sum = 0;
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    sum += static_cast<uint64_t>(
        lcp_index_between(&index, pairs[i], pairs[i + 1]));
  }
  const double s = Seconds(t);
  *checksum += sum;
  return s * 1e9 / static_cast<double>(pairs.size() / 2);
}

volatile int64_t opaque_zero = 0;

// Binary searches of slots 0..n for random targets, asking at each probe for
// the prefix the probe shares with both ends of the range; the probe depends
// on the previous answer's side, as in a real search. Returns ns per lookup.
double TimeSearches(const lcp_index& index, int64_t queries,
                    std::mt19937_64& rng, uint64_t* checksum) {
  const int64_t n = index.oldsize;
  std::vector<int32_t> targets(static_cast<size_t>(queries / 40 + 1));
  for (auto& t : targets)
    t = static_cast<int32_t>(rng() % static_cast<uint64_t>(n + 1));
  int64_t done = 0;
  uint64_t sum = 0;
  const int64_t zero = opaque_zero;
  const auto t = Clock::now();
  for (int32_t target : targets) {
    int64_t lo = 0, hi = n;
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      const int64_t l = lcp_index_between(&index, mid, lo);
      const int64_t h = lcp_index_between(&index, mid, hi);
      sum += static_cast<uint64_t>(l + h);
      done += 2;
      // The zero that the answers are multiplied by is unknown to the
      // compiler, so the next probe waits for this one as in a real search.
      if (target < mid) {
        hi = mid + (l + h) * zero;
      } else {
        lo = mid + (l + h) * zero;
      }
    }
  }
  const double s = Seconds(t);
  *checksum += sum;
  return s * 1e9 / static_cast<double>(done);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> sizes = {"64"};
  std::vector<std::string> kinds = {"random", "text", "repeats"};
  int64_t queries = 20000000;
  uint64_t seed = 1;
  int threads = 1;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto value = [&](const char* flag) -> const char* {
      const size_t len = std::strlen(flag);
      return a.compare(0, len, flag) == 0 ? a.c_str() + len : nullptr;
    };
    if (const char* v = value("--sizes=")) {
      sizes = SplitList(v);
    } else if (const char* v = value("--kinds=")) {
      kinds = SplitList(v);
    } else if (const char* v = value("--queries=")) {
      queries = std::atoll(v);
    } else if (a == "--huge-pages") {
      huge_pages = true;
    } else if (const char* v = value("--seed=")) {
      seed = std::strtoull(v, nullptr, 10);
    } else if (const char* v = value("--threads=")) {
      threads = std::atoi(v) > 0 ? std::atoi(v) : 1;
    } else {
      std::fprintf(
          stderr,
          "usage: lcp_bench [--sizes=64] [--kinds=random,text,repeats] "
          "[--queries=N] [--seed=N] [--threads=N] [--huge-pages]\n");
      return 2;
    }
  }
  std::printf("%-8s %5s %8s %8s %9s %10s %10s %10s %10s %18s\n", "kind", "MiB",
              "sort_s", "build_s", "index_B/e", "rmq_B/e", "random_ns",
              "near_ns", "search_ns", "checksum");
  for (const std::string& kind : kinds) {
    for (const std::string& size : sizes) {
      std::mt19937_64 rng(seed);
      const size_t bytes =
          static_cast<size_t>(std::atof(size.c_str()) * (1 << 20));
      Bytes old;
      if (kind == "random") {
        old = RandomBytes(bytes, rng);
      } else if (kind == "text") {
        old = TextBytes(bytes, rng);
      } else if (kind == "repeats") {
        old = RepeatBytes(bytes, rng);
      } else {
        std::fprintf(stderr, "lcp_bench: unknown kind %s\n", kind.c_str());
        return 2;
      }
      const int64_t n = static_cast<int64_t>(old.size());
      std::vector<int32_t> I(old.size() + 1);
      auto t = Clock::now();
      if (suffix_sort(old.data(), n, I.data(), 0) != 0) {
        std::fprintf(stderr, "lcp_bench: suffix sort failed\n");
        return 1;
      }
      const double sort_s = Seconds(t);

      bsdiff_stream stream{nullptr, CountingMalloc, CountingFree, NoWrite};
      lcp_index index;
      counter = Counter{};
      t = Clock::now();
      if (lcp_index_build(&index, I.data(), old.data(), n, threads, &stream) !=
          0) {
        std::fprintf(stderr, "lcp_bench: out of memory\n");
        return 1;
      }
      const double build_s = Seconds(t);
      const double entries = static_cast<double>(n + 1);
      const double index_per_entry =
          static_cast<double>(counter.peak) / entries;
      const double rmq_per_entry = index_per_entry - 8.0;

      std::vector<int32_t> far(static_cast<size_t>(2 * queries));
      std::vector<int32_t> near(static_cast<size_t>(2 * queries));
      for (int64_t q = 0; q < queries; q++) {
        int64_t a = static_cast<int64_t>(rng() % static_cast<uint64_t>(n + 1));
        int64_t b = static_cast<int64_t>(rng() % static_cast<uint64_t>(n + 1));
        if (a == b) b = a == 0 ? 1 : a - 1;
        far[2 * q] = static_cast<int32_t>(a);
        far[2 * q + 1] = static_cast<int32_t>(b);
        const int64_t d = 1 + static_cast<int64_t>(rng() % 63);
        if (a + d > n) a = n - d;
        near[2 * q] = static_cast<int32_t>(a);
        near[2 * q + 1] = static_cast<int32_t>(a + d);
      }
      uint64_t checksum = 0;
      const double far_ns = TimePairs(index, far, &checksum);
      const double near_ns = TimePairs(index, near, &checksum);
      const double search_ns = TimeSearches(index, queries, rng, &checksum);
      std::printf(
          "%-8s %5s %8.3f %8.3f %9.3f %10.3f %10.1f %10.1f %10.1f %18llu\n",
          kind.c_str(), size.c_str(), sort_s, build_s, index_per_entry,
          rmq_per_entry, far_ns, near_ns, search_ns,
          static_cast<unsigned long long>(checksum));
      std::fflush(stdout);
      lcp_index_free(&index, &stream);
    }
  }
  return 0;
}
