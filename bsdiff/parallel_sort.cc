#include "bsdiff/parallel_sort.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "bsdiff/library_sort.h"
#include "bsdiff/stream.h"

namespace {

// Buckets of LMS positions by their first two bytes.
constexpr int kPairs = 65536;

// Entries per induction block: the largest power of two up to n / 128,
// within these bounds. Each block costs two barriers, and the larger ones
// measured faster up to 2^18 (qemu, 18 MB: 0.34 s on 8 threads with 2^16,
// 0.28 s with 2^18).
constexpr int64_t kMinBlock = int64_t{1} << 14;
constexpr int64_t kMaxBlock = int64_t{1} << 18;

int64_t block_entries(int64_t n) {
  int64_t b = kMinBlock;
  while (b < kMaxBlock && 2 * b <= n / 128) b *= 2;
  return b;
}

// An empty slot of the suffix array; in an induction block, a slot that
// leads to no entry.
constexpr int64_t kEmpty = -1;
constexpr int64_t kNothing = -2;

// Below this many members, a group of the doubling sort is sorted by
// insertion.
constexpr int64_t kSmallGroup = 8;

// Below this many LMS substrings, a bucket is sorted by insertion.
constexpr int64_t kSmallBucket = 16;

void* heap_malloc(void*, uint64_t size) {
  return std::malloc(size > 0 ? size : 1);
}
void heap_free(void*, void* p) { std::free(p); }

inline bool bit(const uint64_t* bits, int64_t i) {
  return (bits[i >> 6] >> (i & 63)) & 1;
}

// The LMS positions among the 64 of word w: S-type, with an L-type position
// just before. Position 0 is never one.
inline uint64_t lms_word(const uint64_t* types, int64_t w) {
  const uint64_t before = w == 0 ? 1 : types[w - 1] >> 63;
  return types[w] & ~(types[w] << 1 | before);
}

struct task_stack;

template <typename Idx>
struct sort_state {
  const uint8_t* T;
  int64_t n;
  Idx* SA;  // n + 1 entries
  int threads;
  int inducers;  // the threads that stay for the induction (step 4)
  std::barrier<>* barrier;

  uint64_t* types;      // bit i set: position i is S-type (position n is)
  int64_t words;        // 64-bit words of types
  Idx* lms_before;      // per word: the LMS positions in the words before it
  uint64_t* same;       // bit r set: sorted LMS substring r equals r - 1
  uint64_t* busy;       // bit r set: slot r of the doubling sort is in a group
  Idx* word_keys;       // per word of busy: the keys of the slots before it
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
  task_stack* tasks = nullptr;
  bool always = false;                // never give way to libdivsufsort
  std::atomic<bool> declined{false};  // gave way
  bool keys_fit = false;
  // The caller's progress callback, called on thread 0 only, and the last
  // estimate it was given.
  int32_t (*progress)(void*, int32_t, int64_t, int64_t) = nullptr;
  void* progress_opaque = nullptr;
  int64_t reported = 0;

  bool s_type(int64_t i) const { return bit(types, i); }
  bool lms(int64_t i) const { return s_type(i) && !s_type(i - 1); }
};

// [lo, hi) of `count` items for thread t of `threads`.
inline void slice(int64_t count, int t, int threads, int64_t* lo, int64_t* hi) {
  *lo = count * t / threads;
  *hi = count * (t + 1) / threads;
}

// ---- Step 1: types, LMS positions per pair --------------------------------

// Marks the S-type positions of this thread's words and counts its bytes.
template <typename Idx>
void find_types(sort_state<Idx>& s, int t) {
  int64_t w0, w1;
  slice(s.words, t, s.threads, &w0, &w1);
  const uint8_t* T = s.T;
  const int64_t n = s.n;
  Idx* bytes = s.byte_count + int64_t{256} * t;
  for (int c = 0; c < 256; ++c) bytes[c] = 0;
  const int64_t lo = std::min(w0 * 64, n);
  const int64_t hi = std::min(w1 * 64, n);
  for (int64_t w = w0; w < w1; ++w) s.types[w] = 0;
  if (n >= w0 * 64 && n < w1 * 64) s.types[n >> 6] |= uint64_t{1} << (n & 63);
  if (lo == hi) return;
  // The type of the slice's last position: that of the first position after
  // it that holds another byte (the end counts as smaller).
  bool is_s;
  {
    int64_t k = hi;
    while (k < n && T[k] == T[hi - 1]) ++k;
    is_s = k < n && T[k] > T[hi - 1];
  }
  uint64_t word = 0;
  int64_t i = hi - 1;
  for (;;) {
    bytes[T[i]]++;
    if (is_s) word |= uint64_t{1} << (i & 63);
    if ((i & 63) == 0 || i == lo) {
      s.types[i >> 6] |= word;
      word = 0;
    }
    if (i == lo) break;
    --i;
    is_s = T[i] < T[i + 1] || (T[i] == T[i + 1] && is_s);
  }
}

// Counts the LMS positions of this thread's words, per word and per pair.
template <typename Idx>
void count_lms(sort_state<Idx>& s, int t) {
  int64_t w0, w1;
  slice(s.words, t, s.threads, &w0, &w1);
  Idx* count = s.pair_count + int64_t{kPairs} * t;
  std::memset(count, 0, sizeof(Idx) * kPairs);
  const uint8_t* T = s.T;
  const int64_t n = s.n;
  int64_t total = 0;
  for (int64_t w = w0; w < w1; ++w) {
    uint64_t bits = lms_word(s.types, w);
    if (w == (n >> 6)) bits &= (uint64_t{1} << (n & 63)) - 1;  // not n
    s.lms_before[w] = static_cast<Idx>(total);
    total += __builtin_popcountll(bits);
    while (bits != 0) {
      const int64_t p = w * 64 + __builtin_ctzll(bits);
      bits &= bits - 1;
      count[T[p] << 8 | T[p + 1]]++;
    }
  }
  s.slice_lms[t] = static_cast<Idx>(total);
}

// On one thread: the slices' offsets, each thread's start in each pair's
// bucket and the buckets' starts.
template <typename Idx>
void place_buckets(sort_state<Idx>& s) {
  int64_t total = 0;
  for (int t = 0; t < s.threads; ++t) {
    const int64_t c = s.slice_lms[t];
    s.slice_lms[t] = static_cast<Idx>(total);
    total += c;
  }
  s.m = total;
  int64_t at = 0;
  for (int b = 0; b < kPairs; ++b) {
    s.pair_start[b] = static_cast<Idx>(at);
    for (int t = 0; t < s.threads; ++t) {
      Idx* c = s.pair_count + int64_t{kPairs} * t + b;
      const int64_t k = *c;
      *c = static_cast<Idx>(at);
      at += k;
    }
  }
  s.pair_start[kPairs] = static_cast<Idx>(at);
}

// Writes this thread's LMS positions into their pairs' buckets, in text
// order, and makes its words' counts absolute.
template <typename Idx>
void scatter_lms(sort_state<Idx>& s, int t) {
  int64_t w0, w1;
  slice(s.words, t, s.threads, &w0, &w1);
  Idx* at = s.pair_count + int64_t{kPairs} * t;
  const uint8_t* T = s.T;
  const int64_t n = s.n;
  const Idx base = s.slice_lms[t];
  for (int64_t w = w0; w < w1; ++w) {
    s.lms_before[w] += base;
    uint64_t bits = lms_word(s.types, w);
    if (w == (n >> 6)) bits &= (uint64_t{1} << (n & 63)) - 1;
    while (bits != 0) {
      const int64_t p = w * 64 + __builtin_ctzll(bits);
      bits &= bits - 1;
      s.SA[at[T[p] << 8 | T[p + 1]]++] = static_cast<Idx>(p);
    }
  }
}

// ---- Step 2: the LMS substrings --------------------------------------------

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

// A part of a bucket left to sort: slots [first, first + size), equal in
// their first `depth` symbols.
struct substring_task {
  int64_t first, size, depth;
};

// Parts larger than this are split once and shared out again.
constexpr int64_t kSharedPart = int64_t{1} << 15;

// Room for parts waiting for a thread; when it is full, a thread sorts the
// part itself.
constexpr int kTaskRoom = 4096;

struct task_stack {
  std::mutex lock;
  int count = 0;
  std::atomic<int64_t> pending{0};  // parts taken or waiting, not yet sorted
  substring_task task[kTaskRoom];
};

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
template <typename Idx>
void sort_buckets(sort_state<Idx>& s) {
  const Idx* list = s.pair_count;
  task_stack& stack = *s.tasks;
  for (;;) {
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

// ---- Step 3: names and the doubling sort ------------------------------------

// The LMS positions before p.
template <typename Idx>
inline int64_t lms_rank(const sort_state<Idx>& s, int64_t p) {
  const int64_t w = p >> 6;
  const uint64_t below = lms_word(s.types, w) & ((uint64_t{1} << (p & 63)) - 1);
  return s.lms_before[w] + __builtin_popcountll(below);
}

// For this thread's slots r of the sorted substrings: the name of the
// substring (the last slot of its group of equal ones) goes to
// SA[m + p / 2], and slot r takes p's place in the string of names, or
// kEmpty when its group holds it alone (already in its final place).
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
  }
}

template <typename Idx>
inline int64_t doubling_key(const Idx* V, int64_t m, int64_t x, int64_t h) {
  return x + h < m ? static_cast<int64_t>(V[x + h]) : -1;
}

// Sorts the group I[lo, lo + len) of suffixes equal in their first h
// symbols by the group of the suffix h further on, and gives each new
// group its number (its last slot). The smaller keys are handled first:
// their new numbers are smaller than the group's old one, which the
// members not yet handled still hold, so every key read stays in order.
template <typename Idx>
void split_group(Idx* I, Idx* V, int64_t m, int64_t lo, int64_t len,
                 int64_t h) {
  while (len > 0) {
    if (len < kSmallGroup) {
      int64_t key[kSmallGroup];
      Idx member[kSmallGroup];
      for (int64_t j = 0; j < len; ++j) {
        member[j] = I[lo + j];
        key[j] = doubling_key(V, m, member[j], h);
      }
      for (int64_t i = 1; i < len; ++i) {
        const int64_t kk = key[i];
        const Idx x = member[i];
        int64_t j = i;
        while (j > 0 && key[j - 1] > kk) {
          key[j] = key[j - 1];
          member[j] = member[j - 1];
          --j;
        }
        key[j] = kk;
        member[j] = x;
      }
      int64_t i = 0;
      while (i < len) {
        int64_t j = i + 1;
        while (j < len && key[j] == key[i]) ++j;
        for (int64_t q = i; q < j; ++q) {
          V[member[q]] = static_cast<Idx>(lo + j - 1);
          I[lo + q] = j - i == 1 ? static_cast<Idx>(kEmpty) : member[q];
        }
        i = j;
      }
      return;
    }
    Idx* a = I + lo;
    int64_t x = doubling_key(V, m, a[0], h);
    int64_t y = doubling_key(V, m, a[len / 2], h);
    int64_t z = doubling_key(V, m, a[len - 1], h);
    if (x > y) std::swap(x, y);
    if (y > z) y = std::max(x, z);
    const int64_t pivot = y;
    int64_t lt = 0, i = 0, gt = len;
    while (i < gt) {
      const int64_t v = doubling_key(V, m, a[i], h);
      if (v < pivot) {
        std::swap(a[lt++], a[i++]);
      } else if (v > pivot) {
        std::swap(a[i], a[--gt]);
      } else {
        ++i;
      }
    }
    if (lt > 0) split_group(I, V, m, lo, lt, h);
    const Idx group = static_cast<Idx>(lo + gt - 1);
    for (int64_t j = lt; j < gt; ++j) V[a[j]] = group;
    if (gt - lt == 1) a[lt] = static_cast<Idx>(kEmpty);
    lo += gt;
    len -= gt;
  }
}

// Prefix doubling over the string of names V[0, m) (each the last slot of
// its group in I), from groups equal in their first h names. I holds the
// members of each group in any order, kEmpty where a group has one member.
// Leaves the sorted order in I. Runs of finished slots are joined into one
// entry, -length, as they are passed.
template <typename Idx>
void doubling_sort(Idx* I, Idx* V, int64_t m, int64_t h) {
  for (;; h *= 2) {
    int64_t k = 0, run = 0;
    bool left = false;
    while (k < m) {
      const int64_t x = I[k];
      if (x < 0) {
        const int64_t len = x == kEmpty ? 1 : -(x + 1);
        run += len;
        k += len;
        continue;
      }
      if (run > 0) {
        I[k - run] = static_cast<Idx>(-(run + 1));
        run = 0;
      }
      const int64_t end = static_cast<int64_t>(V[x]) + 1;
      split_group(I, V, m, k, end - k, h);
      left = true;
      k = end;
    }
    if (run > 0) I[k - run] = static_cast<Idx>(-(run + 1));
    if (!left) break;
  }
  for (int64_t i = 0; i < m; ++i) I[V[i]] = static_cast<Idx>(i);
}

// Sorts a[0, len) by their keys k[0, len) (moved along).
template <typename Idx>
void sort_by_key(Idx* k, Idx* a, int64_t len) {
  while (len > 1) {
    if (len < kSmallGroup) {
      for (int64_t i = 1; i < len; ++i) {
        const Idx key = k[i], x = a[i];
        int64_t j = i;
        while (j > 0 && k[j - 1] > key) {
          k[j] = k[j - 1];
          a[j] = a[j - 1];
          --j;
        }
        k[j] = key;
        a[j] = x;
      }
      return;
    }
    Idx x = k[0], y = k[len / 2], z = k[len - 1];
    if (x > y) std::swap(x, y);
    if (y > z) y = std::max(x, z);
    const Idx pivot = y;
    int64_t lt = 0, i = 0, gt = len;
    while (i < gt) {
      if (k[i] < pivot) {
        std::swap(k[lt], k[i]);
        std::swap(a[lt++], a[i++]);
      } else if (k[i] > pivot) {
        --gt;
        std::swap(k[i], k[gt]);
        std::swap(a[i], a[gt]);
      } else {
        ++i;
      }
    }
    if (lt < len - gt) {
      sort_by_key(k, a, lt);
      k += gt;
      a += gt;
      len -= gt;
    } else {
      sort_by_key(k + gt, a + gt, len - gt);
      len = lt;
    }
  }
}

// After the round that sorts by kDecideAt names, when more than 1 /
// kRepetitive of the LMS suffixes are still in groups, the text is
// repetitive (periodic, long copies): the rounds would go on about as many
// times as the log of the longest repeat over nearly every suffix. The
// groups of two are split then (split_pairs), which sorts a block held
// twice in one pass (twins-16m of bench/pathological.sh on 15 threads: 0.40
// s against 0.68, and 0.82 s against 2.2 on 4, where the sort gave way).
// When as many are left in groups, libdivsufsort is faster on fewer than
// kPatientThreads threads, so the sort gives way.
constexpr int64_t kDecideAt = 4;
constexpr int64_t kRepetitive = 3;
constexpr int kPatientThreads = 8;

// With at most kByteNames distinct LMS substrings, their names fit in a
// byte: the string of names is then written one byte per LMS suffix and
// sorted by libdivsufsort on thread 0 (sort_byte_names), in place of the
// doubling. The string repeats a short cycle of names, which the doubling
// would take about the log of its length in rounds over nearly every
// suffix to sort. On 8 threads, the whole sort against libdivsufsort's on
// the text (16 MiB each): syn-repeat16 of the corpus 0.14 s against 0.21,
// periodic-16m of bench/pathological.sh 0.18 against 0.46, the Fibonacci
// word 0.53 against 1.27, a 300-byte stretch of five letters repeated 0.16
// against 0.42; 3 bytes repeated 0.12 against 0.08.
constexpr int64_t kByteNames = 256;

// With more distinct LMS substrings than that but fewer than one in
// kFewNames of them, the text repeats a short stretch with changes, and
// libdivsufsort is faster than the doubling (1000 random bytes repeated
// have 330, fewer than one in 65536 from about 65 MB of text on).
constexpr int64_t kFewNames = 65536;

// With fewer LMS positions than one in kFewLms, the text is mostly runs
// and falling stretches, which libdivsufsort sorts in one quick pass.
constexpr int64_t kFewLms = 16;

// Below this many bytes, or on fewer threads, libdivsufsort on one thread
// is about as fast (on two threads the sort takes 0.9 to 1.3 times
// libdivsufsort's time on the files measured). The induction writes on one
// thread, so more threads gain little there: past kFewInducers they lose
// below kManyThreads bytes (libmergedlo's first 6 MB: its passes took 0.039
// s on 8 threads, 0.048 on 15; qemu, 18 MB: the whole sort 0.55 of
// libdivsufsort's time on both) and gain above (libmergedlo, 69 MB: 0.36 on
// 8, 0.29 on 15). Below kManyThreads the threads past kFewInducers leave
// before the induction: the steps before it gain from them wherever the
// doubling has much to do (twins-16m of bench/pathological.sh, one 6 MiB
// block held twice: 0.75 s of doubling on 8 threads, 0.41 on 15).
constexpr int64_t kMinParallel = int64_t{4} << 20;
constexpr int kMinThreads = 4;
constexpr int64_t kManyThreads = int64_t{32} << 20;
constexpr int kFewInducers = 8;
constexpr int kMaxThreads = 16;

// Slots per piece of work of a doubling round (a multiple of 64).
constexpr int64_t kDoublingPiece = 4096;

// Pairs that split_pairs looks up at once.
constexpr int kPairsAhead = 16;

// After the round that left the groups equal in their first `depth` names:
// splits the groups of two members {x, y} that a later round would split
// only after many more, long copies of each other. Such a pair is ordered
// as x + depth and y + depth are; when those two are a group of two as well,
// that group is split first, its members being further on: so the pairs
// are visited by their first member from the end of the string down (thread
// 0 alone), and each reads the ranks of its successors as they stand. A
// copy thus splits from where it ends in one pass instead of in the log of
// its length in rounds. The other threads mark the pairs' first members in
// `first` (words [0, (m + 63) / 64), clear on entry). Returns the members
// split, the same on every thread.
template <typename Idx>
int64_t split_pairs(sort_state<Idx>& s, int t, Idx* I, Idx* V, int64_t m,
                    int64_t depth, uint64_t* first) {
  int64_t lo, hi;
  slice(m, t, s.threads, &lo, &hi);
  // A pair holds slots j and j + 1 when j starts a group (slot j - 1
  // finished or in another group) and j + 1 is the group's last slot.
  for (int64_t j = lo; j < hi; ++j) {
    const int64_t x = I[j];
    if (x < 0 || V[x] != j + 1) continue;
    if (j > 0 && I[j - 1] >= 0 && V[I[j - 1]] == j + 1) continue;
    const int64_t p = std::min<int64_t>(x, I[j + 1]);
    std::atomic_ref<uint64_t> word(first[p >> 6]);
    word.fetch_or(uint64_t{1} << (p & 63), std::memory_order_relaxed);
  }
  s.barrier->arrive_and_wait();
  if (t == 0) {
    int64_t split = 0;
    int64_t ahead[kPairsAhead];
    int queued = 0, next = 0;
    int64_t w = (m + 63) / 64 - 1;
    uint64_t bits = w >= 0 ? first[w] : 0;
    for (;;) {
      // Keep kPairsAhead pairs in view, their slots fetched.
      while (queued - next < kPairsAhead && w >= 0) {
        if (bits == 0) {
          if (--w < 0) break;
          bits = first[w];
          continue;
        }
        const int top = 63 - __builtin_clzll(bits);
        bits &= ~(uint64_t{1} << top);
        const int64_t x = w * 64 + top;
        __builtin_prefetch(&I[V[x]]);
        ahead[queued++ % kPairsAhead] = x;
      }
      if (next == queued) break;
      const int64_t x = ahead[next++ % kPairsAhead];
      const int64_t g = V[x];
      const int64_t y = I[g] == x ? I[g - 1] : I[g];
      const int64_t kx = doubling_key(V, m, x, depth);
      const int64_t ky = doubling_key(V, m, y, depth);
      if (kx == ky) continue;
      V[kx < ky ? x : y] = static_cast<Idx>(g - 1);
      V[kx < ky ? y : x] = static_cast<Idx>(g);
      I[g - 1] = static_cast<Idx>(kEmpty);
      I[g] = static_cast<Idx>(kEmpty);
      split += 2;
    }
    s.unsorted.store(split, std::memory_order_relaxed);
  }
  s.barrier->arrive_and_wait();
  return s.unsorted.load(std::memory_order_relaxed);
}

// One thread's part of prefix doubling over the string of names V[0, m)
// (each the last slot of its group in I), with the keys of a round read
// before any group changes: a round is three steps between barriers. I
// holds the members of each group in any order, kEmpty where a group has
// one member. The keys of the slots still in groups, in slot order, go to
// K, which has room for `room`; when they do not fit, thread 0 goes on with
// the sequential doubling sort. Leaves the sorted order in I, unless the
// sort gives way to libdivsufsort (s.declined).
template <typename Idx>
void doubling_on_thread(sort_state<Idx>& s, int t, Idx* I, Idx* V, Idx* K,
                        int64_t m, int64_t room) {
  uint64_t* starts = s.same;
  uint64_t* busy = s.busy;
  Idx* key_at = s.word_keys;
  const int64_t words = (m + 63) / 64;
  int64_t w0, w1;
  slice(words, t, s.threads, &w0, &w1);
  for (int64_t h = 1;; h *= 2) {
    // Which slots are still in groups, and how many in this thread's words.
    int64_t count = 0;
    for (int64_t w = w0; w < w1; ++w) {
      uint64_t word = 0;
      const int64_t end = std::min(m, w * 64 + 64);
      for (int64_t j = w * 64; j < end; ++j) {
        if (I[j] >= 0) word |= uint64_t{1} << (j & 63);
      }
      busy[w] = word;
      count += __builtin_popcountll(word);
    }
    s.slice_lms[t] = static_cast<Idx>(count);
    s.barrier->arrive_and_wait();
    if (t == 0) {
      int64_t total = 0;
      for (int u = 0; u < s.threads; ++u) {
        const int64_t c = s.slice_lms[u];
        s.slice_lms[u] = static_cast<Idx>(total);
        total += c;
      }
      s.keys_fit = total <= room;
      s.next_bucket.store(0, std::memory_order_relaxed);
      s.unsorted.store(0, std::memory_order_relaxed);
    }
    s.barrier->arrive_and_wait();
    if (!s.keys_fit) {
      if (s.always) {
        if (t == 0) doubling_sort(I, V, m, h);
      } else {
        s.declined.store(true, std::memory_order_relaxed);
      }
      return;
    }
    // The keys, and where the groups start.
    int64_t at = s.slice_lms[t];
    for (int64_t w = w0; w < w1; ++w) {
      key_at[w] = static_cast<Idx>(at);
      uint64_t word = busy[w], first_bits = 0;
      while (word != 0) {
        const int64_t j = w * 64 + __builtin_ctzll(word);
        word &= word - 1;
        K[at++] = static_cast<Idx>(doubling_key(V, m, I[j], h));
        if (j == 0 || I[j - 1] < 0 || V[I[j - 1]] < j) {
          first_bits |= uint64_t{1} << (j & 63);
        }
      }
      starts[w] = first_bits;
    }
    s.barrier->arrive_and_wait();
    // The groups, each on the thread that takes the piece it starts in.
    int64_t left = 0;
    for (;;) {
      const int64_t piece =
          s.next_bucket.fetch_add(1, std::memory_order_relaxed);
      const int64_t lo = piece * kDoublingPiece;
      if (lo >= m) break;
      const int64_t hi = std::min(m, lo + kDoublingPiece);
      for (int64_t w = lo / 64; w < (hi + 63) / 64; ++w) {
        uint64_t word = starts[w];
        while (word != 0) {
          const int64_t first = w * 64 + __builtin_ctzll(word);
          word &= word - 1;
          const int64_t size = V[I[first]] - first + 1;
          Idx* k = K + key_at[w] +
                   __builtin_popcountll(busy[w] &
                                        ((uint64_t{1} << (first & 63)) - 1));
          Idx* a = I + first;
          sort_by_key(k, a, size);
          int64_t i = 0;
          while (i < size) {
            int64_t j = i + 1;
            while (j < size && k[j] == k[i]) ++j;
            // The last new group keeps the group's number, so its members
            // need no writes (on periodic text they are nearly all of the
            // group, round after round).
            if (j < size) {
              for (int64_t q = i; q < j; ++q) {
                V[a[q]] = static_cast<Idx>(first + j - 1);
              }
            }
            if (j - i == 1) {
              a[i] = static_cast<Idx>(kEmpty);
            } else {
              left += j - i;
            }
            i = j;
          }
        }
      }
    }
    s.unsorted.fetch_add(left, std::memory_order_relaxed);
    s.barrier->arrive_and_wait();
    int64_t unsorted = s.unsorted.load(std::memory_order_relaxed);
    if (h == kDecideAt && unsorted * kRepetitive > m) {
      // Long copies: their pairs first. `starts` is free until the next
      // round.
      for (int64_t w = w0; w < w1; ++w) starts[w] = 0;
      s.barrier->arrive_and_wait();
      unsorted -= split_pairs(s, t, I, V, m, 2 * h, starts);
    }
    if (unsorted == 0) break;
    if (h == kDecideAt && !s.always && s.threads < kPatientThreads &&
        unsorted * kRepetitive > m) {
      s.declined.store(true, std::memory_order_relaxed);
      return;  // every thread reads the same count
    }
  }
  int64_t lo, hi;
  slice(m, t, s.threads, &lo, &hi);
  for (int64_t i = lo; i < hi; ++i) I[V[i]] = static_cast<Idx>(i);
}

// Moves the names, at SA[m + p / 2] for LMS position p, to the end of the
// array in text order.
template <typename Idx>
void gather_names(sort_state<Idx>& s) {
  Idx* SA = s.SA;
  int64_t to = s.n;
  for (int64_t j = s.n; j >= s.m; --j) {
    if (SA[j] != kEmpty) SA[to--] = SA[j];
  }
}

// Whether the string of names fits in bytes, and the bytes in the free part
// of the array, between the sorted substrings and the names.
template <typename Idx>
bool byte_names_fit(const sort_state<Idx>& s) {
  const int64_t free_bytes = (s.n + 1 - 2 * s.m) * int64_t{sizeof(Idx)};
  return s.names <= kByteNames && s.m <= free_bytes;
}

// In place of the doubling, where byte_names_fit: each name of the string
// V[0, m) at the end of the array (the last slot of its group of equal
// substrings) becomes the number of groups before it, one byte each, in
// the free part of the array; libdivsufsort then sorts that string into
// SA[0, m), on thread 0. The order of its suffixes is the order of the LMS
// suffixes: the names are in the order of the substrings, and a suffix of
// the string that is a prefix of another sorts first, as in the doubling.
// Leaves the sorted order in SA[0, m) as the doubling does, unless
// libdivsufsort fails (s.declined).
template <typename Idx>
void sort_byte_names(sort_state<Idx>& s, int t) {
  Idx* SA = s.SA;
  const int64_t m = s.m;
  const Idx* V = SA + s.n + 1 - m;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(SA + m);
  Idx* group_end = s.head;  // 256 entries, free until the induction
  if (t == 0) {
    int64_t g = 0;
    for (int64_t r = 0; r < m; ++r) {
      if (r + 1 == m || !bit(s.same, r + 1))
        group_end[g++] = static_cast<Idx>(r);
    }
  }
  s.barrier->arrive_and_wait();
  int64_t lo, hi;
  slice(m, t, s.threads, &lo, &hi);
  const Idx* const first = group_end;
  const Idx* const last = group_end + s.names;
  for (int64_t x = lo; x < hi; ++x) {
    bytes[x] =
        static_cast<uint8_t>(std::lower_bound(first, last, V[x]) - first);
  }
  s.barrier->arrive_and_wait();
  if (t == 0 && library_sort(bytes, SA, m) != 0) {
    s.declined.store(true, std::memory_order_relaxed);
  }
  s.barrier->arrive_and_wait();
}

// Writes this thread's LMS positions, in text order, into list.
template <typename Idx>
void list_lms(sort_state<Idx>& s, int t, Idx* list) {
  int64_t w0, w1;
  slice(s.words, t, s.threads, &w0, &w1);
  const int64_t n = s.n;
  for (int64_t w = w0; w < w1; ++w) {
    uint64_t bits = lms_word(s.types, w);
    if (w == (n >> 6)) bits &= (uint64_t{1} << (n & 63)) - 1;
    int64_t at = s.lms_before[w];
    while (bits != 0) {
      list[at++] = static_cast<Idx>(w * 64 + __builtin_ctzll(bits));
      bits &= bits - 1;
    }
  }
}

// ---- Step 4: induction
// -------------------------------------------------------

// The two induction passes. A pass reads the array in blocks, left to right
// for the L-type suffixes, right to left for the S-type ones. While thread
// 0 writes out the entries of one block, the other threads read ahead in
// the next: for each slot, the suffix that its entry leads to (the one just
// before it, when of the pass's type) and that suffix's first byte, the
// loads that miss the cache. A slot still empty when read ahead may be
// filled before thread 0 reaches it, and thread 0 then looks it up itself.
// Entries, once written, never change within a pass, so the slots are read
// and written as relaxed atomics and any value read ahead is final.

template <typename Idx>
inline Idx load_entry(const Idx* SA, int64_t j) {
  return std::atomic_ref<Idx>(const_cast<Idx&>(SA[j]))
      .load(std::memory_order_relaxed);
}

template <typename Idx>
inline void store_entry(Idx* SA, int64_t j, Idx v) {
  std::atomic_ref<Idx>(SA[j]).store(v, std::memory_order_relaxed);
}

// The slots [first, first + count) of one block: `reader` of `readers`
// threads takes its share.
template <typename Idx>
void read_block(sort_state<Idx>& s, Idx* out, uint8_t* out_byte, int reader,
                int readers, int64_t first, int64_t count, bool want_s) {
  int64_t lo, hi;
  slice(count, reader, readers, &lo, &hi);
  const Idx* SA = s.SA + first;
  for (int64_t j = lo; j < hi; ++j) {
    const int64_t i = load_entry(SA, j);
    if (i == kEmpty) {
      out[j] = static_cast<Idx>(kEmpty);
    } else if (i > 0 && s.s_type(i - 1) == want_s) {
      out[j] = static_cast<Idx>(i - 1);
      out_byte[j] = s.T[i - 1];
    } else {
      out[j] = static_cast<Idx>(kNothing);
    }
  }
}

template <typename Idx>
void write_block(sort_state<Idx>& s, const Idx* in, const uint8_t* in_byte,
                 int64_t first, int64_t count, bool want_s) {
  Idx* SA = s.SA;
  Idx* head = s.head;
  if (!want_s) {
    for (int64_t j = 0; j < count; ++j) {
      const int64_t v = in[j];
      if (v >= 0) {
        store_entry(SA, head[in_byte[j]]++, static_cast<Idx>(v));
      } else if (v == kEmpty) {
        const int64_t i = SA[first + j];
        if (i > 0 && !s.s_type(i - 1)) {
          store_entry(SA, head[s.T[i - 1]]++, static_cast<Idx>(i - 1));
        }
      }
    }
  } else {
    for (int64_t j = count - 1; j >= 0; --j) {
      const int64_t v = in[j];
      if (v >= 0) {
        store_entry(SA, --head[in_byte[j]], static_cast<Idx>(v));
      } else if (v == kEmpty) {
        const int64_t i = SA[first + j];
        if (i > 0 && s.s_type(i - 1)) {
          store_entry(SA, --head[s.T[i - 1]], static_cast<Idx>(i - 1));
        }
      }
    }
  }
}

// The steps the progress of the sort is counted in: the steps before the
// induction, then each induction pass counted as kInduceSteps of them.
constexpr int kSortSteps = 10;
constexpr int kInduceSteps = 2;

// Tells the caller, from thread 0, that `step` of kSortSteps steps (and
// `part` of the next one) are done.
template <typename Idx>
void report_step(sort_state<Idx>& s, int t, double step) {
  if (t != 0 || s.progress == nullptr) return;
  const int64_t done =
      static_cast<int64_t>(static_cast<double>(s.n) * step / kSortSteps);
  if (done < s.reported) return;
  s.reported = done;
  s.progress(s.progress_opaque, bsdiff_stage_sorting, done, s.n);
}

// One pass: the L-type suffixes (from the sentinel and the sorted LMS
// suffixes at the ends of their buckets, head at the buckets' starts) or
// the S-type ones (from the L-type ones, head at the buckets' ends, the
// S-type parts of the buckets empty: the pass rewrites them before it
// reads them).
template <typename Idx>
void induce(sort_state<Idx>& s, int t, bool want_s, int first_step) {
  const int64_t total = s.n + 1;
  const int64_t kBlock = s.block_size;
  const int64_t blocks = (total + kBlock - 1) / kBlock;
  auto block_at = [&](int64_t b, int64_t* first, int64_t* count) {
    if (!want_s) {
      *first = b * kBlock;
      *count = std::min(kBlock, total - *first);
    } else {
      const int64_t end = total - b * kBlock;
      *first = std::max<int64_t>(0, end - kBlock);
      *count = end - *first;
    }
  };
  const int readers = s.inducers > 1 ? s.inducers - 1 : 1;
  const int reader = s.inducers > 1 ? t - 1 : 0;
  for (int64_t b = 0; b <= blocks; ++b) {
    int64_t first, count;
    if (b < blocks && (t > 0 || s.inducers == 1)) {
      block_at(b, &first, &count);
      read_block(s, s.block + (b & 1) * kBlock, s.block_byte + (b & 1) * kBlock,
                 reader, readers, first, count, want_s);
    }
    if (t == 0 && b > 0) {
      block_at(b - 1, &first, &count);
      write_block(s, s.block + ((b - 1) & 1) * kBlock,
                  s.block_byte + ((b - 1) & 1) * kBlock, first, count, want_s);
      report_step(s, t,
                  first_step + kInduceSteps * static_cast<double>(b) / blocks);
    }
    s.barrier->arrive_and_wait();
  }
}

// Clears [lo, hi) of the array.
template <typename Idx>
void clear(Idx* SA, int64_t lo, int64_t hi) {
  for (int64_t j = lo; j < hi; ++j) SA[j] = static_cast<Idx>(kEmpty);
}

// ---- The whole sort
// ------------------------------------------------------------

template <typename Idx>
void sort_on_thread(sort_state<Idx>& s, int t) {
  std::barrier<>& barrier = *s.barrier;
  const int64_t n = s.n;
  Idx* SA = s.SA;

  find_types(s, t);
  barrier.arrive_and_wait();
  report_step(s, t, 0.5);
  count_lms(s, t);
  {
    int64_t lo, hi;
    slice((n / 2 + 64) / 64, t, s.threads, &lo, &hi);
    for (int64_t w = lo; w < hi; ++w) s.same[w] = 0;
  }
  barrier.arrive_and_wait();
  if (t == 0) place_buckets(s);
  barrier.arrive_and_wait();
  if (!s.always && s.m * kFewLms < n) {
    s.declined.store(true, std::memory_order_relaxed);
    return;
  }
  report_step(s, t, 1);
  scatter_lms(s, t);
  barrier.arrive_and_wait();
  report_step(s, t, 1.5);
  if (t == 0) list_buckets(s);
  barrier.arrive_and_wait();
  sort_buckets(s);
  barrier.arrive_and_wait();
  report_step(s, t, 4);
  const int64_t m = s.m;
  if (t == 0) {
    int64_t same = 0;
    for (int64_t w = 0; w < (m + 63) / 64; ++w)
      same += __builtin_popcountll(s.same[w]);
    s.names = m - same;
  }
  barrier.arrive_and_wait();

  // A string of names this short in names is periodic with a short
  // period: the doubling would take the log of the text's length in rounds
  // over nearly every suffix.
  const bool byte_names = byte_names_fit(s);
  if (!byte_names && !s.always && s.names * kFewNames < m) {
    s.declined.store(true, std::memory_order_relaxed);
    return;
  }

  if (s.names < m) {
    int64_t lo, hi;
    slice(n + 1 - m, t, s.threads, &lo, &hi);
    clear(SA, m + lo, m + hi);
    barrier.arrive_and_wait();
    name_substrings(s, t);
    barrier.arrive_and_wait();
    if (t == 0) gather_names(s);
    barrier.arrive_and_wait();
    if (byte_names) {
      sort_byte_names(s, t);
    } else {
      doubling_on_thread(s, t, SA, SA + n + 1 - m, SA + m, m, n + 1 - 2 * m);
    }
    if (s.declined.load(std::memory_order_relaxed)) return;
    barrier.arrive_and_wait();
    report_step(s, t, 5.5);
    list_lms(s, t, SA + n + 1 - m);
    barrier.arrive_and_wait();
    slice(m, t, s.threads, &lo, &hi);
    const Idx* list = SA + n + 1 - m;
    for (int64_t r = lo; r < hi; ++r) SA[r] = list[SA[r]];
    barrier.arrive_and_wait();
  }

  // Only the inducers go on from here.
  if (t >= s.inducers) {
    barrier.arrive_and_drop();
    return;
  }
  barrier.arrive_and_wait();

  // The sorted LMS suffixes to the ends of their buckets: those of each
  // byte are one stretch of SA[0, m), and moves, from the largest byte
  // down, only ever go right. Then the rest of every bucket is emptied.
  Idx* lms_of_byte = s.byte_count;  // after the buckets are placed
  if (t == 0) {
    int64_t at = 1;
    for (int c = 0; c < 256; ++c) {
      s.head[c] = static_cast<Idx>(at);
      for (int u = 0; u < s.threads; ++u) at += s.byte_count[256 * u + c];
      s.bucket_end[c] = static_cast<Idx>(at);
    }
    int64_t end = m;
    for (int c = 255; c >= 0; --c) {
      const Idx* from = std::lower_bound(
          SA, SA + end, c, [&s](Idx p, int byte) { return s.T[p] < byte; });
      const int64_t start = from - SA;
      lms_of_byte[c] = static_cast<Idx>(end - start);
      std::memmove(SA + s.bucket_end[c] - (end - start), SA + start,
                   sizeof(Idx) * (end - start));
      end = start;
    }
  }
  barrier.arrive_and_wait();
  {
    int64_t lo, hi;
    slice(n + 1, t, s.inducers, &lo, &hi);
    for (int c = 0; c < 256; ++c) {
      clear(SA, std::max<int64_t>(lo, s.head[c]),
            std::min<int64_t>(hi, s.bucket_end[c] - lms_of_byte[c]));
    }
    if (lo == 0 && hi > 0) SA[0] = static_cast<Idx>(n);
  }
  barrier.arrive_and_wait();
  report_step(s, t, 6);
  induce(s, t, false, 6);
  // Empty the S-type parts, [head, bucket end) of every byte.
  {
    int64_t lo, hi;
    slice(n + 1, t, s.inducers, &lo, &hi);
    for (int c = 0; c < 256; ++c) {
      clear(SA, std::max<int64_t>(lo, s.head[c]),
            std::min<int64_t>(hi, s.bucket_end[c]));
    }
  }
  barrier.arrive_and_wait();
  if (t == 0) {
    for (int c = 0; c < 256; ++c) s.head[c] = s.bucket_end[c];
  }
  barrier.arrive_and_wait();
  induce(s, t, true, 8);
  report_step(s, t, kSortSteps);
}

// The pieces of the working memory, in bytes, each rounded up to whole
// 8-byte words; returns their sum.
constexpr int kScratchPieces = 14;
uint64_t scratch_layout(int64_t n, int threads, uint64_t w, uint64_t* sizes) {
  const uint64_t words = static_cast<uint64_t>((n + 1) / 64 + 1);
  const uint64_t same_words = static_cast<uint64_t>((n / 2 + 64) / 64);
  const uint64_t t = static_cast<uint64_t>(threads);
  const uint64_t block = static_cast<uint64_t>(block_entries(n));
  const uint64_t list[kScratchPieces] = {
      8 * words,           // types
      w * words,           // lms_before
      8 * same_words,      // same
      8 * same_words,      // busy
      w * same_words,      // word_keys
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
  s.pair_count = static_cast<Idx*>(piece[5]);
  s.pair_start = static_cast<Idx*>(piece[6]);
  s.slice_lms = static_cast<Idx*>(piece[7]);
  s.byte_count = static_cast<Idx*>(piece[8]);
  s.bucket_end = static_cast<Idx*>(piece[9]);
  s.head = static_cast<Idx*>(piece[10]);
  s.block = static_cast<Idx*>(piece[11]);
  s.block_byte = static_cast<uint8_t*>(piece[12]);
  s.tasks = new (piece[13]) task_stack;

  std::barrier<> barrier(threads);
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
