// The parallel suffix sort's driver: the working memory, the threads, and
// the four steps on each of them (parallel_sort_state.h names the files of
// the steps).
#include "bsdiff/parallel_sort.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "bsdiff/parallel_sort_state.h"

namespace {

using parallel_sort::block_entries;
using parallel_sort::kPairs;
using parallel_sort::report_step;
using parallel_sort::sort_state;
using parallel_sort::task_stack;

// With more than kByteNames distinct LMS substrings but fewer than one in
// kFewNames of them, the text repeats a short stretch with changes, and
// libdivsufsort is faster than the doubling (1000 random bytes repeated
// have 330, fewer than one in 65536 from about 65 MB of text on).
constexpr int64_t kFewNames = 65536;

// With fewer LMS positions than one in kFewLms, the text is mostly runs
// and falling stretches, which libdivsufsort sorts in one quick pass.
constexpr int64_t kFewLms = 16;

// Below this many bytes, or on one thread, libdivsufsort on one thread is
// about as fast or faster; from two threads on this sort is faster. The
// induction writes on one thread, so more threads gain little there: past
// kFewInducers they lose below kManyThreads bytes and gain above. Below
// kManyThreads the threads past kFewInducers leave before the induction: the
// steps before it gain from them wherever the doubling has much to do.
// doc/engine.md has the measurements.
constexpr int64_t kMinParallel = int64_t{4} << 20;
constexpr int kMinThreads = 2;
constexpr int64_t kManyThreads = int64_t{32} << 20;
constexpr int kFewInducers = 8;
constexpr int kMaxThreads = 16;

void* heap_malloc(void*, uint64_t size) {
  return std::malloc(size > 0 ? size : 1);
}
void heap_free(void*, void* p) { std::free(p); }

// The sort on thread t of s.threads; all of them run it at once, and each
// step ends on every thread after the same barriers. A test that gives way
// is read by every thread alike.
template <typename Idx>
void sort_on_thread(sort_state<Idx>& s, int t) {
  // 1. The types, and the LMS positions into buckets by their first two
  //    bytes.
  parallel_sort::count_lms_positions(s, t);
  if (!s.always && s.m * kFewLms < s.n) {
    s.declined.store(true, std::memory_order_relaxed);
    return;
  }
  report_step(s, t, 1);
  parallel_sort::bucket_lms_positions(s, t);
  report_step(s, t, 1.5);
  if (s.stopped) return;

  // 2. The LMS substrings sorted, and the distinct ones counted. A string
  //    of names this short in names is periodic with a short period: the
  //    doubling would take the log of the text's length in rounds over
  //    nearly every suffix.
  parallel_sort::sort_lms_substrings(s, t);
  if (s.stopped) return;
  const bool byte_names = parallel_sort::byte_names_fit(s);
  if (!byte_names && !s.always && s.names * kFewNames < s.m) {
    s.declined.store(true, std::memory_order_relaxed);
    return;
  }

  // 3. Where some LMS substrings are equal, the LMS suffixes sorted by
  //    their strings of names; otherwise the substrings' order is theirs.
  if (s.names < s.m) {
    parallel_sort::name_lms_substrings(s, t);
    report_step(s, t, 4.5);
    if (!parallel_sort::sort_lms_suffixes(s, t, byte_names)) return;
  }

  // 4. The induction, on the inducers alone.
  if (t >= s.inducers) {
    s.barrier->arrive_and_drop();
    return;
  }
  parallel_sort::induce_suffixes(s, t);
  if (!s.stopped) report_step(s, t, parallel_sort::kSortSteps);
}

// The pieces of the working memory, in bytes, each rounded up to whole
// 8-byte words; returns their sum.
constexpr int kScratchPieces = 15;
uint64_t scratch_layout(int64_t n, int threads, uint64_t w, uint64_t* sizes) {
  const uint64_t words = static_cast<uint64_t>((n + 1) / 64 + 1);
  const uint64_t same_words = static_cast<uint64_t>((n / 2 + 64) / 64);
  const uint64_t active_words = (same_words + 63) / 64;
  const uint64_t t = static_cast<uint64_t>(threads);
  const uint64_t block = static_cast<uint64_t>(block_entries(n));
  const uint64_t list[kScratchPieces] = {
      8 * words,           // types
      w * words,           // lms_before
      8 * same_words,      // same
      8 * same_words,      // busy
      w * same_words,      // word_keys
      8 * active_words,    // active
      w * kPairs * t,      // pair_count
      w * (kPairs + 1),    // pair_start
      w * t,               // slice_lms
      w * 256 * t,         // byte_count
      w * 256,             // bucket_end
      w * 256,             // head
      w * 2 * block,       // block
      2 * block,           // block_byte
      sizeof(task_stack),  // tasks
  };
  uint64_t total = 0;
  for (int k = 0; k < kScratchPieces; ++k) {
    sizes[k] = (list[k] + 7) / 8 * 8;
    total += sizes[k];
  }
  return total;
}

template <typename Idx>
int32_t sort_suffixes(const uint8_t* T, int64_t n, Idx* SA,
                      const parallel_sort_options* options) {
  int threads = options->threads;
  if (n < 0) return -1;
  SA[0] = static_cast<Idx>(n);
  if (n == 0) return 0;
  if (n == 1) {
    SA[1] = 0;
    return 0;
  }
  if (threads < 1) threads = 1;
  void* (*alloc)(void*, uint64_t) =
      options->malloc != nullptr ? options->malloc : heap_malloc;
  void (*release)(void*, void*) =
      options->free != nullptr ? options->free : heap_free;

  sort_state<Idx> s;
  s.T = T;
  s.n = n;
  s.SA = SA;
  s.threads = threads;
  s.inducers = n >= kManyThreads ? threads : std::min(threads, kFewInducers);
  s.block_size = block_entries(n);
  s.always = options->always != 0;
  s.progress = options->progress;
  s.progress_opaque = options->progress_opaque;
  s.words = (n + 1) / 64 + 1;
  uint64_t sizes[kScratchPieces];
  const uint64_t total = scratch_layout(n, threads, sizeof(Idx), sizes);
  auto* area = static_cast<uint8_t*>(alloc(options->alloc_opaque, total));
  if (area == nullptr) return -1;
  uint8_t* at = area;
  void* piece[kScratchPieces];
  for (int k = 0; k < kScratchPieces; ++k) {
    piece[k] = at;
    at += (sizes[k] + 7) / 8 * 8;
  }
  s.types = static_cast<uint64_t*>(piece[0]);
  s.lms_before = static_cast<Idx*>(piece[1]);
  s.same = static_cast<uint64_t*>(piece[2]);
  s.busy = static_cast<uint64_t*>(piece[3]);
  s.word_keys = static_cast<Idx*>(piece[4]);
  s.active = static_cast<uint64_t*>(piece[5]);
  s.pair_count = static_cast<Idx*>(piece[6]);
  s.pair_start = static_cast<Idx*>(piece[7]);
  s.slice_lms = static_cast<Idx*>(piece[8]);
  s.byte_count = static_cast<Idx*>(piece[9]);
  s.bucket_end = static_cast<Idx*>(piece[10]);
  s.head = static_cast<Idx*>(piece[11]);
  s.block = static_cast<Idx*>(piece[12]);
  s.block_byte = static_cast<uint8_t*>(piece[13]);
  s.tasks = new (piece[14]) task_stack;

  std::barrier<parallel_sort::stop_latch> barrier(
      threads, parallel_sort::stop_latch{&s.stop_asked, &s.stopped});
  s.barrier = &barrier;
  std::atomic<bool> abandon{false};
  int started = 1;
  std::vector<std::thread> pool;
  try {
    pool.reserve(threads - 1);
    for (int t = 1; t < threads; ++t) {
      pool.emplace_back([&s, &barrier, &abandon, t] {
        barrier.arrive_and_wait();
        if (!abandon.load()) sort_on_thread(s, t);
      });
      ++started;
    }
  } catch (...) {
    abandon.store(true);
  }
  if (abandon.load()) {
    for (int t = started; t < threads; ++t) barrier.arrive_and_drop();
  }
  barrier.arrive_and_wait();
  if (!abandon.load()) sort_on_thread(s, 0);
  for (std::thread& thread : pool) thread.join();
  s.tasks->~task_stack();
  release(options->alloc_opaque, area);
  if (abandon.load()) return -1;
  if (s.stopped) return 2;
  return s.declined.load() ? 1 : 0;
}

}  // namespace

int32_t parallel_suffix_sort(const uint8_t* old, int64_t oldsize, int32_t* I,
                             const parallel_sort_options* options) {
  if (oldsize > INT32_MAX) return -1;
  return sort_suffixes(old, oldsize, I, options);
}

int32_t parallel_suffix_sort(const uint8_t* old, int64_t oldsize, int64_t* I,
                             const parallel_sort_options* options) {
  return sort_suffixes(old, oldsize, I, options);
}

int32_t parallel_suffix_sort(const uint8_t* old, int64_t oldsize, index40* I,
                             const parallel_sort_options* options) {
  if (oldsize >= kIndex40Limit) return -1;
  return sort_suffixes(old, oldsize, I, options);
}

uint64_t parallel_sort_area(int64_t oldsize, int threads, int entry_bytes) {
  if (oldsize < 2) return 0;
  uint64_t sizes[kScratchPieces];
  return scratch_layout(oldsize, threads < 1 ? 1 : threads,
                        static_cast<uint64_t>(entry_bytes), sizes);
}

int parallel_sort_threads(int64_t oldsize, int threads, int entry_bytes) {
  if (threads < kMinThreads || oldsize < kMinParallel) return 0;
  int t = threads < kMaxThreads ? threads : kMaxThreads;
  uint64_t sizes[kScratchPieces];
  while (t >= kMinThreads &&
         scratch_layout(oldsize, t, static_cast<uint64_t>(entry_bytes), sizes) >
             static_cast<uint64_t>(oldsize)) {
    --t;
  }
  return t >= kMinThreads ? t : 0;
}
