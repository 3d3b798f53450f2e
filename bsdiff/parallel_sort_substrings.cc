// Step 2 of the parallel suffix sort: the LMS substrings (from one LMS
// position to the next, both ends included) sorted by a multikey quicksort,
// one two-byte bucket at a time on whichever thread is free, a large bucket
// split by one partition step and its parts shared out again; then each
// LMS suffix named by its substring's group of equal ones.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "bsdiff/parallel_sort_state.h"

namespace parallel_sort {
namespace {

// Below this many LMS substrings, a bucket is sorted by insertion.
constexpr int64_t kSmallBucket = 16;

// Parts larger than this are split once and shared out again.
constexpr int64_t kSharedPart = int64_t{1} << 15;

// The symbol at depth d of the LMS substring at p: 0 for the end of the
// text, 2c + 2 for byte c at the substring's last position (the next LMS
// position), 2c + 1 before it. At the same byte an S-type position follows
// an L-type one, and a substring that ends there has an S-type position
// where a longer one, equal so far, has an L-type one: so the shorter sorts
// after. A symbol of 0 or even ends the substring.
template <typename Idx>
inline int substring_symbol(const sort_state<Idx>& s, int64_t p, int64_t d) {
  const int64_t q = p + d;
  if (q >= s.n) return 0;
  const int c = s.T[q];
  return s.lms(q) ? 2 * c + 2 : 2 * c + 1;
}

inline bool symbol_ends(int symbol) { return (symbol & 1) == 0; }

template <typename Idx>
int compare_substrings(const sort_state<Idx>& s, int64_t p, int64_t q,
                       int64_t d) {
  for (;; ++d) {
    const int a = substring_symbol(s, p, d);
    const int b = substring_symbol(s, q, d);
    if (a != b) return a < b ? -1 : 1;
    if (symbol_ends(a)) return 0;
  }
}

template <typename Idx>
void mark_same(sort_state<Idx>& s, int64_t r) {
  std::atomic_ref<uint64_t> word(s.same[r >> 6]);
  word.fetch_or(uint64_t{1} << (r & 63), std::memory_order_relaxed);
}

// Sorts a[0, k) (slots `first` on in the array), equal in their first d
// symbols, by insertion, and marks the equal neighbours.
template <typename Idx>
void insert_substrings(sort_state<Idx>& s, Idx* a, int64_t k, int64_t d,
                       int64_t first) {
  for (int64_t i = 1; i < k; ++i) {
    const Idx x = a[i];
    int64_t j = i;
    while (j > 0 && compare_substrings(s, a[j - 1], x, d) > 0) {
      a[j] = a[j - 1];
      --j;
    }
    a[j] = x;
  }
  for (int64_t i = 1; i < k; ++i) {
    if (compare_substrings(s, a[i - 1], a[i], d) == 0) mark_same(s, first + i);
  }
}

// One step of the multikey quicksort: takes the median of three symbols at
// depth d as the pivot and parts a[0, k) into those below it, [0, *lt),
// those equal, [*lt, *gt), and those above, [*gt, k). Returns the pivot.
template <typename Idx>
inline int partition_step(const sort_state<Idx>& s, Idx* a, int64_t k,
                          int64_t d, int64_t* lt, int64_t* gt) {
  int x = substring_symbol(s, a[0], d);
  int y = substring_symbol(s, a[k / 2], d);
  int z = substring_symbol(s, a[k - 1], d);
  if (x > y) std::swap(x, y);
  if (y > z) y = std::max(x, z);
  const int pivot = y;
  int64_t below = 0, i = 0, above = k;
  while (i < above) {
    const int v = substring_symbol(s, a[i], d);
    if (v < pivot) {
      std::swap(a[below++], a[i++]);
    } else if (v > pivot) {
      std::swap(a[i], a[--above]);
    } else {
      ++i;
    }
  }
  *lt = below;
  *gt = above;
  return pivot;
}

// Multikey quicksort of the LMS substrings a[0, k), equal in their first d
// symbols. The two smaller parts recurse and the largest loops, so the
// recursion stays within log2(k) levels.
template <typename Idx>
void sort_substrings(sort_state<Idx>& s, Idx* a, int64_t k, int64_t d,
                     int64_t first) {
  while (k > 1) {
    if (k < kSmallBucket) {
      insert_substrings(s, a, k, d, first);
      return;
    }
    int64_t lt, gt;
    const int pivot = partition_step(s, a, k, d, &lt, &gt);
    // Parts: [0, lt) at depth d, [lt, gt) at d + 1 (done if the pivot ends
    // the substrings), [gt, k) at d.
    const int64_t low = lt, mid = gt - lt, high = k - gt;
    const bool mid_done = symbol_ends(pivot);
    if (mid_done) {
      for (int64_t r = lt + 1; r < gt; ++r) mark_same(s, first + r);
    }
    const int64_t mid_size = mid_done ? 0 : mid;
    if (low >= mid_size && low >= high) {
      if (!mid_done) sort_substrings(s, a + lt, mid, d + 1, first + lt);
      sort_substrings(s, a + gt, high, d, first + gt);
      k = low;
    } else if (high >= mid_size) {
      if (!mid_done) sort_substrings(s, a + lt, mid, d + 1, first + lt);
      sort_substrings(s, a, low, d, first);
      a += gt;
      first += gt;
      k = high;
    } else {
      sort_substrings(s, a, low, d, first);
      sort_substrings(s, a + gt, high, d, first + gt);
      a += lt;
      first += lt;
      k = mid;
      ++d;
    }
  }
}

template <typename Idx>
void push_part(sort_state<Idx>& s, int64_t first, int64_t size, int64_t depth) {
  if (size < 2) return;
  if (size > kSharedPart) {
    task_stack& stack = *s.tasks;
    std::lock_guard<std::mutex> guard(stack.lock);
    if (stack.count < kTaskRoom) {
      stack.pending.fetch_add(1, std::memory_order_relaxed);
      stack.task[stack.count++] = {first, size, depth};
      return;
    }
  }
  sort_substrings(s, s.SA + first, size, depth, first);
}

// Splits a large part once by its symbol at its depth and hands on the
// three parts; sorts a small one.
template <typename Idx>
void sort_part(sort_state<Idx>& s, const substring_task& task) {
  if (task.size <= kSharedPart) {
    sort_substrings(s, s.SA + task.first, task.size, task.depth, task.first);
    return;
  }
  Idx* a = s.SA + task.first;
  const int64_t k = task.size, d = task.depth;
  int64_t lt, gt;
  const int pivot = partition_step(s, a, k, d, &lt, &gt);
  push_part(s, task.first, lt, d);
  push_part(s, task.first + gt, k - gt, d);
  if (symbol_ends(pivot)) {
    for (int64_t r = lt + 1; r < gt; ++r) mark_same(s, task.first + r);
  } else {
    push_part(s, task.first + lt, gt - lt, d + 1);
  }
}

// Sorts the pairs' buckets, the largest first, each on whichever thread
// takes it; large parts of them go back to be shared. The list of buckets
// sits in thread 0's pair counters.
// Thread 0 reports after each part it sorts; every thread leaves once the
// caller asked the sort to stop.
template <typename Idx>
void sort_buckets(sort_state<Idx>& s, int t) {
  const Idx* list = s.pair_count;
  task_stack& stack = *s.tasks;
  for (;;) {
    if (s.progress != nullptr) {
      if (s.stop_asked.load(std::memory_order_relaxed)) return;
      const int64_t started =
          std::min(s.next_bucket.load(std::memory_order_relaxed), s.buckets);
      report_step(
          s, t,
          1.5 + 2.5 * static_cast<double>(started) /
                    static_cast<double>(std::max<int64_t>(s.buckets, 1)));
    }
    substring_task task;
    bool have = false;
    {
      std::lock_guard<std::mutex> guard(stack.lock);
      if (stack.count > 0) {
        task = stack.task[--stack.count];
        have = true;
      }
    }
    if (have) {
      sort_part(s, task);
      stack.pending.fetch_sub(1, std::memory_order_acq_rel);
      continue;
    }
    stack.pending.fetch_add(1, std::memory_order_acq_rel);
    const int64_t k = s.next_bucket.fetch_add(1, std::memory_order_relaxed);
    if (k < s.buckets) {
      const int b = static_cast<int>(list[k]);
      const int64_t first = s.pair_start[b];
      sort_part(s, {first, s.pair_start[b + 1] - first, 2});
      stack.pending.fetch_sub(1, std::memory_order_acq_rel);
      continue;
    }
    if (stack.pending.fetch_sub(1, std::memory_order_acq_rel) == 1) return;
    std::this_thread::yield();
  }
}

template <typename Idx>
void list_buckets(sort_state<Idx>& s) {
  Idx* list = s.pair_count;
  int64_t k = 0;
  for (int b = 0; b < kPairs; ++b) {
    if (s.pair_start[b + 1] - s.pair_start[b] > 1)
      list[k++] = static_cast<Idx>(b);
  }
  s.buckets = k;
  const Idx* start = s.pair_start;
  std::sort(list, list + k, [start](Idx a, Idx b) {
    return start[a + 1] - start[a] > start[b + 1] - start[b];
  });
  s.next_bucket.store(0, std::memory_order_relaxed);
}

// The LMS positions before p.
template <typename Idx>
inline int64_t lms_rank(const sort_state<Idx>& s, int64_t p) {
  const int64_t w = p >> 6;
  const uint64_t below = lms_word(s.types, w) & ((uint64_t{1} << (p & 63)) - 1);
  return s.lms_before[w] + __builtin_popcountll(below);
}

// Slots between two reports of thread 0 in name_substrings.
constexpr int64_t kNamePiece = int64_t{1} << 18;

// For this thread's slots r of the sorted substrings: the name of the
// substring (the last slot of its group of equal ones) goes to
// SA[m + p / 2], and slot r takes p's place in the string of names, or
// kEmpty when its group holds it alone (already in its final place).
// Thread 0 reports every kNamePiece slots (step 4.1 to 4.2).
template <typename Idx>
void name_substrings(sort_state<Idx>& s, int t) {
  int64_t lo, hi;
  slice(s.m, t, s.threads, &lo, &hi);
  if (lo == hi) return;
  const int64_t m = s.m;
  int64_t end = hi - 1;
  while (end + 1 < m && bit(s.same, end + 1)) ++end;
  for (int64_t r = hi - 1; r >= lo; --r) {
    const int64_t p = s.SA[r];
    const bool starts = !bit(s.same, r);
    const bool alone = starts && end == r;
    s.SA[m + p / 2] = static_cast<Idx>(end);
    s.SA[r] =
        alone ? static_cast<Idx>(kEmpty) : static_cast<Idx>(lms_rank(s, p));
    if (starts) end = r - 1;
    if ((r & (kNamePiece - 1)) == 0) {
      report_step(s, t,
                  4.1 + 0.1 * static_cast<double>(hi - r) /
                            static_cast<double>(hi - lo));
    }
  }
}

// Moves the names, at SA[m + p / 2] for LMS position p, to the end of the
// array in text order. On thread 0 alone, which reports every kGatherPiece
// entries (step 4.2 to 4.5) as the others wait.
constexpr int64_t kGatherPiece = int64_t{1} << 20;

template <typename Idx>
void gather_names(sort_state<Idx>& s) {
  Idx* SA = s.SA;
  int64_t to = s.n;
  const double entries = static_cast<double>(s.n + 1 - s.m);
  for (int64_t top = s.n; top >= s.m; top -= kGatherPiece) {
    const int64_t bottom = std::max(s.m, top - kGatherPiece + 1);
    for (int64_t j = top; j >= bottom; --j) {
      if (SA[j] != kEmpty) SA[to--] = SA[j];
    }
    report_step(s, 0,
                4.2 + 0.3 * static_cast<double>(s.n + 1 - bottom) / entries);
  }
}

}  // namespace

template <typename Idx>
void sort_lms_substrings(sort_state<Idx>& s, int t) {
  if (t == 0) list_buckets(s);
  s.barrier->arrive_and_wait();
  sort_buckets(s, t);
  s.barrier->arrive_and_wait();
  report_step(s, t, 4);
  if (t == 0) {
    int64_t same = 0;
    for (int64_t w = 0; w < (s.m + 63) / 64; ++w)
      same += __builtin_popcountll(s.same[w]);
    s.names = s.m - same;
  }
  s.barrier->arrive_and_wait();
}

template <typename Idx>
void name_lms_substrings(sort_state<Idx>& s, int t) {
  const int64_t m = s.m;
  int64_t lo, hi;
  slice(s.n + 1 - m, t, s.threads, &lo, &hi);
  clear(s.SA, m + lo, m + hi);
  s.barrier->arrive_and_wait();
  report_step(s, t, 4.1);
  name_substrings(s, t);
  s.barrier->arrive_and_wait();
  report_step(s, t, 4.2);
  if (t == 0) gather_names(s);
  s.barrier->arrive_and_wait();
}

template void sort_lms_substrings(sort_state<int32_t>&, int);
template void sort_lms_substrings(sort_state<int64_t>&, int);
template void sort_lms_substrings(sort_state<index40>&, int);
template void name_lms_substrings(sort_state<int32_t>&, int);
template void name_lms_substrings(sort_state<int64_t>&, int);
template void name_lms_substrings(sort_state<index40>&, int);

}  // namespace parallel_sort
