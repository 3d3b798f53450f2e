// The state that the steps of the parallel suffix sort share (see
// parallel_sort.h for the steps), the small helpers that their inner loops
// inline, and each step's entry. The driver, parallel_sort.cc, runs the
// steps on every thread; each step lives in a file of its own:
//   1. parallel_sort_lms.cc         types and LMS positions, bucketed by pair
//   2. parallel_sort_substrings.cc  the LMS substrings sorted and named
//   3. parallel_sort_reduced.cc     the string of names sorted, where needed
//   4. parallel_sort_induce.cc      the two induction passes
#ifndef BSDIFF_PARALLEL_SORT_STATE_H_
#define BSDIFF_PARALLEL_SORT_STATE_H_

#include <atomic>
#include <barrier>
#include <cstdint>
#include <mutex>

#include "bsdiff/index40.h"
#include "bsdiff/stream.h"

namespace parallel_sort {

// Buckets of LMS positions by their first two bytes.
constexpr int kPairs = 65536;

// Entries per induction block: the largest power of two up to n / 128,
// within these bounds. Each block costs two barriers, and the larger ones
// measured faster up to 2^18 (doc/engine.md).
constexpr int64_t kMinBlock = int64_t{1} << 14;
constexpr int64_t kMaxBlock = int64_t{1} << 18;

inline int64_t block_entries(int64_t n) {
  int64_t b = kMinBlock;
  while (b < kMaxBlock && 2 * b <= n / 128) b *= 2;
  return b;
}

// An empty slot of the suffix array.
constexpr int64_t kEmpty = -1;

inline bool bit(const uint64_t* bits, int64_t i) {
  return (bits[i >> 6] >> (i & 63)) & 1;
}

// The LMS positions among the 64 of word w: S-type, with an L-type position
// just before. Position 0 is never one.
inline uint64_t lms_word(const uint64_t* types, int64_t w) {
  const uint64_t before = w == 0 ? 1 : types[w - 1] >> 63;
  return types[w] & ~(types[w] << 1 | before);
}

// A part of a bucket left to sort: slots [first, first + size), equal in
// their first `depth` symbols; `keyed` once their keys at that depth are
// written.
struct substring_task {
  int64_t first, size, depth;
  bool keyed;
};

// Room for parts waiting for a thread; when it is full, a thread sorts the
// part itself.
constexpr int kTaskRoom = 4096;

// The completion of every barrier of the sort: publishes a stop that thread
// 0 was asked for (stop_asked) in `stopped`, which changes only there, so
// that every thread between the same two barriers reads the same value and
// all leave the sort at the same point.
struct stop_latch {
  const std::atomic<bool>* asked;
  bool* stopped;
  void operator()() noexcept {
    *stopped = asked->load(std::memory_order_relaxed);
  }
};

struct task_stack {
  std::mutex lock;
  int count = 0;
  std::atomic<int64_t> pending{0};  // parts taken or waiting, not yet sorted
  substring_task task[kTaskRoom];
};

template <typename Idx>
struct sort_state {
  const uint8_t* T;
  int64_t n;
  Idx* SA;  // n + 1 entries
  int threads;
  int inducers;  // the threads that stay for the induction (step 4)
  std::barrier<stop_latch>* barrier;

  uint64_t* types;      // bit i set: position i is S-type (position n is)
  int64_t words;        // 64-bit words of types
  Idx* lms_before;      // per word: the LMS positions in the words before it
  uint64_t* same;       // bit r set: sorted LMS substring r equals r - 1
  uint64_t* busy;       // bit r set: slot r of the doubling sort is in a group
  Idx* word_keys;       // per word of busy: the keys of the slots before it
  uint64_t* active;     // bit w set: word w of busy may have slots set
  Idx* pair_count;      // threads * kPairs: per thread, LMS positions per pair
  Idx* pair_start;      // kPairs + 1: where each pair's bucket starts
  Idx* slice_lms;       // threads: LMS positions per slice of words
  Idx* byte_count;      // threads * 256: per thread, bytes per value
  Idx* bucket_end;      // 256: where each byte's bucket ends
  Idx* head;            // 256: the induction's write positions
  int64_t block_size;   // entries per induction block
  Idx* block;           // 2 * block_size: entries two blocks' slots lead to
  uint8_t* block_byte;  // 2 * block_size: their first bytes

  int64_t m = 0;        // LMS positions (the sentinel's aside)
  int64_t names = 0;    // distinct LMS substrings
  int64_t buckets = 0;  // pairs with two or more LMS positions
  std::atomic<int64_t> next_bucket{0};
  std::atomic<int64_t> unsorted{0};
  std::atomic<int64_t> read_next[2] = {};  // the induction: the next slot to
                                           // read, per block of the two
  task_stack* tasks = nullptr;
  bool always = false;                // never give way to libdivsufsort
  std::atomic<bool> declined{false};  // gave way
  bool keys_fit = false;
  // The caller's progress callback, called on thread 0 only, and the last
  // estimate it was given; whether it asked the sort to stop, and that
  // request as the last barrier published it (stop_latch).
  int32_t (*progress)(void*, int32_t, int64_t, int64_t) = nullptr;
  void* progress_opaque = nullptr;
  int64_t reported = 0;
  std::atomic<bool> stop_asked{false};
  bool stopped = false;

  bool s_type(int64_t i) const { return bit(types, i); }
  bool lms(int64_t i) const { return s_type(i) && !s_type(i - 1); }
};

// [lo, hi) of `count` items for thread t of `threads`.
inline void slice(int64_t count, int t, int threads, int64_t* lo, int64_t* hi) {
  *lo = count * t / threads;
  *hi = count * (t + 1) / threads;
}

// With at most kByteNames distinct LMS substrings, their names fit in a
// byte: the string of names is then written one byte per LMS suffix and
// sorted by libdivsufsort on thread 0 (sort_byte_names), in place of the
// doubling. The string repeats a short cycle of names, which the doubling
// would take about the log of its length in rounds over nearly every
// suffix to sort (the figures are in doc/engine.md).
constexpr int64_t kByteNames = 256;

// Clears [lo, hi) of the array.
template <typename Idx>
void clear(Idx* SA, int64_t lo, int64_t hi) {
  for (int64_t j = lo; j < hi; ++j) SA[j] = static_cast<Idx>(kEmpty);
}

// The bytes of an entry of the array libdivsufsort sorts the names into:
// the sort's own, but 64-bit ones for 5-byte entries, which are narrowed
// once it is done.
template <typename Idx>
constexpr int64_t kLibraryEntry = sizeof(Idx) == sizeof(index40)
                                      ? 8
                                      : int64_t{sizeof(Idx)};

// Whether the string of names fits in bytes, and the bytes in the free part
// of the array, between the library's array of m entries at its start and
// the names at its end.
template <typename Idx>
bool byte_names_fit(const sort_state<Idx>& s) {
  const int64_t free_bytes =
      (s.n + 1 - s.m) * int64_t{sizeof(Idx)} - s.m * kLibraryEntry<Idx>;
  return s.names <= kByteNames && s.m <= free_bytes;
}

// The steps the progress of the sort is counted in: the steps before the
// induction (the buckets of substrings from 1.5 to 4, the doubling rounds
// from 4.5 to 5.5), then each induction pass counted as kInduceSteps of
// them.
constexpr int kSortSteps = 10;
constexpr int kInduceSteps = 2;

// Tells the caller, from thread 0, that `step` of kSortSteps steps are
// done (a fraction counts part of the next step), and notes a request to
// stop (published at the next barrier).
template <typename Idx>
void report_step(sort_state<Idx>& s, int t, double step) {
  if (t != 0 || s.progress == nullptr) return;
  const int64_t done =
      static_cast<int64_t>(static_cast<double>(s.n) * step / kSortSteps);
  if (done < s.reported) return;
  s.reported = done;
  if (s.progress(s.progress_opaque, bsdiff_stage_sorting, done, s.n) != 0) {
    s.stop_asked.store(true, std::memory_order_relaxed);
  }
}

// ---- The steps. Every thread of the sort calls each of them in turn, and
// each returns on every thread after the same barriers.

// Step 1 (parallel_sort_lms.cc): the types of the positions, the LMS
// positions counted per word and per pair, and the pairs' buckets placed
// (s.m set). Also clears s.same for step 2.
template <typename Idx>
void count_lms_positions(sort_state<Idx>& s, int t);

// Step 1, continued: the LMS positions into their pairs' buckets of SA, in
// text order.
template <typename Idx>
void bucket_lms_positions(sort_state<Idx>& s, int t);

// Step 2 (parallel_sort_substrings.cc): sorts the LMS substrings in SA[0, m),
// marks equal neighbours in s.same and counts the distinct ones (s.names).
template <typename Idx>
void sort_lms_substrings(sort_state<Idx>& s, int t);

// Step 2, continued, where some substrings are equal: the string of names,
// one per LMS suffix in text order, at the end of the array,
// SA[n + 1 - m, n + 1); in SA[0, m), the rank among the LMS positions of
// each suffix still tied, kEmpty for one already in its final slot.
template <typename Idx>
void name_lms_substrings(sort_state<Idx>& s, int t);

// Step 3 (parallel_sort_reduced.cc): sorts the LMS suffixes by their strings
// of names, by libdivsufsort where `byte_names`, by prefix doubling
// otherwise, and leaves their positions in SA[0, m) in sorted order.
// Returns false when the sort gives way (s.declined), on every thread.
template <typename Idx>
bool sort_lms_suffixes(sort_state<Idx>& s, int t, bool byte_names);

// Step 4 (parallel_sort_induce.cc), on the s.inducers threads alone: from
// the sorted LMS suffixes in SA[0, m), the whole suffix array.
template <typename Idx>
void induce_suffixes(sort_state<Idx>& s, int t);

}  // namespace parallel_sort

#endif  // BSDIFF_PARALLEL_SORT_STATE_H_
