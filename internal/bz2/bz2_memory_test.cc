// The threaded compressor's memory against ParallelBz2Writer::MemoryNeed,
// with every allocation of the process counted: libbz2 takes its state
// through malloc, the writer its blocks through new. A program of its own,
// since it replaces the C library's allocator for all of it.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <span>
#include <vector>

#include "internal/bz2/parallel_bz2_writer.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORN_COUNTS_MALLOC 0
#else
#define VORN_COUNTS_MALLOC 1
#endif

namespace {

std::atomic<uint64_t> live{0};
std::atomic<uint64_t> peak{0};

}  // namespace

#if VORN_COUNTS_MALLOC
extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* p);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t align, size_t size);
}

namespace {

void Took(void* p) {
  if (p == nullptr) return;
  const uint64_t now =
      live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  uint64_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

void Gave(void* p) {
  if (p != nullptr) live.fetch_sub(malloc_usable_size(p));
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
  void* p = __libc_malloc(size);
  Took(p);
  return p;
}
void free(void* p) {
  Gave(p);
  __libc_free(p);
}
void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  Took(p);
  return p;
}
void* realloc(void* p, size_t size) {
  Gave(p);
  void* q = __libc_realloc(p, size);
  Took(q != nullptr || size == 0 ? q : p);
  return q;
}
void* memalign(size_t align, size_t size) {
  void* p = __libc_memalign(align, size);
  Took(p);
  return p;
}
void* aligned_alloc(size_t align, size_t size) { return memalign(align, size); }
int posix_memalign(void** out, size_t align, size_t size) {
  void* p = memalign(align, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(size_t size) { return memalign(4096, size); }
void* pvalloc(size_t size) {
  return memalign(4096, (size + 4095) / 4096 * 4096);
}
}
#endif

namespace vorn::bz2 {
namespace {

class Discard : public Writer {
 public:
  Status Write(std::span<const uint8_t> src, size_t* n) override {
    *n = src.size();
    return Status();
  }
};

// Noise, which no block compresses, keeps every thread at work on a block
// at its largest: the most the writer holds, which must stay within what it
// says it needs, on every thread count and level, written a MiB at a time
// or all at once; and which its own count (held_peak) tells within 5 %.
TEST(Bz2MemoryTest, ThreadedWriterHoldsAtMostItsNeed) {
  if (!VORN_COUNTS_MALLOC) {
    GTEST_SKIP() << "the sanitizer's allocator is not counted";
  }
  std::mt19937_64 rng(7);
  std::vector<uint8_t> noise(size_t{9} << 20);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  for (int level : {1, 6}) {
    for (int threads : {0, 1, 2, 4, 8}) {
      for (size_t piece : {size_t{1} << 20, noise.size()}) {
        SCOPED_TRACE(testing::Message() << "level " << level << " threads "
                                        << threads << " piece " << piece);
        Discard sink;
        const uint64_t before = live.load();
        uint64_t held = 0;
        peak.store(before);
        {
          ParallelBz2Writer writer(sink, level, threads);
          for (size_t at = 0; at < noise.size(); at += piece) {
            size_t n = 0;
            ASSERT_FALSE(writer.Write(
                std::span<const uint8_t>(noise).subspan(at, piece), &n));
          }
          ASSERT_FALSE(writer.Close());
          held = writer.held_peak();
        }
        EXPECT_LE(peak.load() - before,
                  ParallelBz2Writer::MemoryNeed(level, threads));
        // The writer's own count of what it held (what a run's extra
        // threads take beyond the need of one) misses little of the heap's.
        EXPECT_LE(held, ParallelBz2Writer::MemoryNeed(level, threads));
        EXPECT_LE(peak.load() - before, held + held / 20);
      }
    }
  }
}

}  // namespace
}  // namespace vorn::bz2
