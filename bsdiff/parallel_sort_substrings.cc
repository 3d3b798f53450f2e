// Step 2 of the parallel suffix sort: the LMS substrings (from one LMS
// position to the next, both ends included) sorted several symbols at a
// time, one two-byte bucket at a time on whichever thread is free, a large
// bucket split by one partition step and its parts shared out again; then
// each LMS suffix named by its substring's group of equal ones. The keys
// of several symbols sit in the free part of the array, one per slot, so
// that the sort reads the text once per key rather than once per symbol
// and per partition step.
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
void mark_same(sort_state<Idx>& s, int64_t r) {
  std::atomic_ref<uint64_t> word(s.same[r >> 6]);
  word.fetch_or(uint64_t{1} << (r & 63), std::memory_order_relaxed);
}

// The symbols of one key: 9 bits each, as many as fit in a Key.
template <typename Key>
constexpr int kKeySymbols = static_cast<int>(sizeof(Key) * 8 / 9);

// The symbols d to d + kKeySymbols - 1 of the LMS substring at p, the first
// in the highest bits, as one Key; zeros after the symbol that ends the
// substring. Keys compare as their substrings do, and two substrings with
// equal keys that end within them are equal.
template <typename Key, typename Idx>
inline Key substring_key(const sort_state<Idx>& s, int64_t p, int64_t d) {
  Key key = 0;
  int k = 0;
  while (k < kKeySymbols<Key>) {
    const int symbol = substring_symbol(s, p, d + k);
    key = static_cast<Key>(key << 9 | static_cast<Key>(symbol));
    ++k;
    if (symbol_ends(symbol)) break;
  }
  return static_cast<Key>(key << (9 * (kKeySymbols<Key> - k)));
}

// Whether the substrings of this key end within it: its last symbol is 0
// or even.
template <typename Key>
inline bool key_ends(Key key) {
  return (key & 1) == 0;
}

// One step of a three-way quicksort of a[0, k) by their keys K[0, k):
// takes the median of three keys as the pivot and parts them into those
// below it, [0, *lt), those equal, [*lt, *gt), and those above, [*gt, k).
// Returns the pivot.
template <typename Key, typename Idx>
inline Key partition_keys(Idx* a, Key* K, int64_t k, int64_t* lt, int64_t* gt) {
  Key x = K[0], y = K[k / 2], z = K[k - 1];
  if (x > y) std::swap(x, y);
  if (y > z) y = std::max(x, z);
  const Key pivot = y;
  int64_t below = 0, i = 0, above = k;
  while (i < above) {
    const Key v = K[i];
    if (v < pivot) {
      std::swap(a[below], a[i]);
      std::swap(K[below++], K[i++]);
    } else if (v > pivot) {
      --above;
      std::swap(a[i], a[above]);
      std::swap(K[i], K[above]);
    } else {
      ++i;
    }
  }
  *lt = below;
  *gt = above;
  return pivot;
}

// Sorts a[0, k) by their keys K[0, k); the smaller parts recurse and the
// largest loops.
template <typename Key, typename Idx>
void sort_by_keys(Idx* a, Key* K, int64_t k) {
  while (k > 1) {
    if (k < kSmallBucket) {
      for (int64_t i = 1; i < k; ++i) {
        const Idx x = a[i];
        const Key v = K[i];
        int64_t j = i;
        for (; j > 0 && K[j - 1] > v; --j) {
          a[j] = a[j - 1];
          K[j] = K[j - 1];
        }
        a[j] = x;
        K[j] = v;
      }
      return;
    }
    int64_t lt, gt;
    partition_keys(a, K, k, &lt, &gt);
    const int64_t high = k - gt;
    if (lt >= high) {
      sort_by_keys(a + gt, K + gt, high);
      k = lt;
    } else {
      sort_by_keys(a, K, lt);
      a += gt;
      K += gt;
      k = high;
    }
  }
}

// Sorts the LMS substrings a[0, k) (slots `first` on in the array), equal
// in their first d symbols, kKeySymbols of them at a time: their keys at
// depth d into K[0, k) (unless `keyed`: already there), a sort by key, and
// each group of equal keys marked equal where its substrings end, sorted
// further on where they do not. The largest group loops and the others
// recurse, so the recursion stays within log2(k) levels.
template <typename Key, typename Idx>
void sort_substrings(sort_state<Idx>& s, Key* K, Idx* a, int64_t k, int64_t d,
                     int64_t first, bool keyed) {
  while (k > 1) {
    if (!keyed) {
      for (int64_t i = 0; i < k; ++i) K[i] = substring_key<Key>(s, a[i], d);
    }
    sort_by_keys(a, K, k);
    int64_t largest = 0, largest_size = 0;
    for (int64_t i = 0; i < k;) {
      int64_t j = i + 1;
      while (j < k && K[j] == K[i]) ++j;
      if (j - i > 1) {
        if (key_ends(K[i])) {
          for (int64_t r = i + 1; r < j; ++r) mark_same(s, first + r);
        } else if (j - i > largest_size) {
          sort_substrings(s, K + largest, a + largest, largest_size,
                          d + kKeySymbols<Key>, first + largest, false);
          largest = i;
          largest_size = j - i;
        } else {
          sort_substrings(s, K + i, a + i, j - i, d + kKeySymbols<Key>,
                          first + i, false);
        }
      }
      i = j;
    }
    a += largest;
    K += largest;
    first += largest;
    k = largest_size;
    d += kKeySymbols<Key>;
    keyed = false;
  }
}

template <typename Key, typename Idx>
void push_part(sort_state<Idx>& s, Key* K, const substring_task& part) {
  if (part.size < 2) return;
  if (part.size > kSharedPart) {
    task_stack& stack = *s.tasks;
    std::lock_guard<std::mutex> guard(stack.lock);
    if (stack.count < kTaskRoom) {
      stack.pending.fetch_add(1, std::memory_order_relaxed);
      stack.task[stack.count++] = part;
      return;
    }
  }
  sort_substrings(s, K + part.first, s.SA + part.first, part.size, part.depth,
                  part.first, part.keyed);
}

// Splits a large part once by its keys and hands on the three parts; sorts
// a small one. K holds a key per slot of the array.
template <typename Key, typename Idx>
void sort_part(sort_state<Idx>& s, Key* K, const substring_task& task) {
  Idx* a = s.SA + task.first;
  Key* keys = K + task.first;
  if (task.size <= kSharedPart) {
    sort_substrings(s, keys, a, task.size, task.depth, task.first, task.keyed);
    return;
  }
  const int64_t k = task.size, d = task.depth;
  if (!task.keyed) {
    for (int64_t i = 0; i < k; ++i) keys[i] = substring_key<Key>(s, a[i], d);
  }
  int64_t lt, gt;
  const Key pivot = partition_keys(a, keys, k, &lt, &gt);
  push_part(s, K, {task.first, lt, d, true});
  push_part(s, K, {task.first + gt, k - gt, d, true});
  if (key_ends(pivot)) {
    for (int64_t r = lt + 1; r < gt; ++r) mark_same(s, task.first + r);
  } else {
    push_part(s, K, {task.first + lt, gt - lt, d + kKeySymbols<Key>, false});
  }
}

// Sorts the pairs' buckets, the largest first, each on whichever thread
// takes it; large parts of them go back to be shared. The list of buckets
// sits in thread 0's pair counters.
// Thread 0 reports after each part it sorts; every thread leaves once the
// caller asked the sort to stop.
template <typename Key, typename Idx>
void sort_buckets(sort_state<Idx>& s, int t, Key* K) {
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
      sort_part(s, K, task);
      stack.pending.fetch_sub(1, std::memory_order_acq_rel);
      continue;
    }
    if (s.next_bucket.load(std::memory_order_relaxed) >= s.buckets) {
      // No bucket left: done once no part is waiting or being sorted. Idle
      // threads only look, so that their own counts never keep each other
      // from seeing the end (with many threads on few processors they did,
      // for minutes under a thread checker).
      if (stack.pending.load(std::memory_order_acquire) == 0) return;
      std::this_thread::yield();
      continue;
    }
    stack.pending.fetch_add(1, std::memory_order_acq_rel);
    const int64_t k = s.next_bucket.fetch_add(1, std::memory_order_relaxed);
    if (k < s.buckets) {
      const int b = static_cast<int>(list[k]);
      const int64_t first = s.pair_start[b];
      sort_part(s, K, {first, s.pair_start[b + 1] - first, 2, false});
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
// substring (the last slot of its group of equal ones) goes to the string
// of names at the end of the array, in the place of its position p among
// the LMS positions, and slot r takes that place, or kEmpty when its group
// holds it alone (already in its final place). The string, SA[n + 1 - m,
// n + 1), is clear of SA[0, m): m < n / 2. Thread 0 reports every
// kNamePiece slots (step 4.1 to 4.5).
template <typename Idx>
void name_substrings(sort_state<Idx>& s, int t) {
  int64_t lo, hi;
  slice(s.m, t, s.threads, &lo, &hi);
  if (lo == hi) return;
  const int64_t m = s.m;
  Idx* names = s.SA + s.n + 1 - m;
  int64_t end = hi - 1;
  while (end + 1 < m && bit(s.same, end + 1)) ++end;
  for (int64_t r = hi - 1; r >= lo; --r) {
    const int64_t p = s.SA[r];
    const bool starts = !bit(s.same, r);
    const bool alone = starts && end == r;
    const int64_t rank = lms_rank(s, p);
    names[rank] = static_cast<Idx>(end);
    s.SA[r] = alone ? static_cast<Idx>(kEmpty) : static_cast<Idx>(rank);
    if (starts) end = r - 1;
    if ((r & (kNamePiece - 1)) == 0) {
      report_step(s, t,
                  4.1 + 0.4 * static_cast<double>(hi - r) /
                            static_cast<double>(hi - lo));
    }
  }
}

}  // namespace

template <typename Idx>
void sort_lms_substrings(sort_state<Idx>& s, int t) {
  if (t == 0) list_buckets(s);
  s.barrier->arrive_and_wait();
  // The keys, one per slot of SA[0, m), in the free part of the array
  // after it: 64-bit ones where they fit, 32-bit ones otherwise (there are
  // fewer than n / 2 LMS positions, so those always do, whatever the width
  // of the entries).
  const uintptr_t free_start = reinterpret_cast<uintptr_t>(s.SA + s.m);
  const uintptr_t free_end = reinterpret_cast<uintptr_t>(s.SA + s.n + 1);
  const uintptr_t wide = (free_start + 7) / 8 * 8;
  if (wide + sizeof(uint64_t) * static_cast<uint64_t>(s.m) <= free_end) {
    sort_buckets(s, t, reinterpret_cast<uint64_t*>(wide));
  } else {
    sort_buckets(s, t, reinterpret_cast<uint32_t*>((free_start + 3) / 4 * 4));
  }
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
  report_step(s, t, 4.1);
  name_substrings(s, t);
  s.barrier->arrive_and_wait();
}

template void sort_lms_substrings(sort_state<int32_t>&, int);
template void sort_lms_substrings(sort_state<int64_t>&, int);
template void sort_lms_substrings(sort_state<index40>&, int);
template void name_lms_substrings(sort_state<int32_t>&, int);
template void name_lms_substrings(sort_state<int64_t>&, int);
template void name_lms_substrings(sort_state<index40>&, int);

}  // namespace parallel_sort
