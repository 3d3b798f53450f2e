// Step 3 of the parallel suffix sort: where LMS substrings repeat, the LMS
// suffixes ranked by sorting the string of their substrings' names. Where
// at most 256 substrings differ, the names are written one byte each and
// libdivsufsort sorts them on one thread. Otherwise they are sorted by
// prefix doubling over the string of names, the groups of a round shared
// out among the threads (the keys of a round are read before it changes
// any group); on one thread, in the manner of Larsson and Sadakane, when
// the keys do not fit in the free part of the array. Where many suffixes
// are still tied after a few rounds (long copies), the ties of two are
// split in one pass from the end of the string down.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>

#include "bsdiff/library_sort.h"
#include "bsdiff/parallel_sort_state.h"

namespace parallel_sort {
namespace {

// Below this many members, a group of the doubling sort is sorted by
// insertion.
constexpr int64_t kSmallGroup = 8;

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
// twice in one pass (doc/engine.md has the figures).
// When as many are left in groups, libdivsufsort is faster on fewer than
// kPatientThreads threads, so the sort gives way.
constexpr int64_t kDecideAt = 4;
constexpr int64_t kRepetitive = 3;
constexpr int kPatientThreads = 8;

// Slots per piece of work of a doubling round: the 64 words of busy that
// one word of s.active stands for.
constexpr int64_t kDoublingPiece = 64 * 64;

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

// Marks in s.busy the slots still in groups, in this thread's words of
// busy [64 * a0, 64 * a1) that s.active still holds, and lets go of the
// words left with none (a slot out of its groups never goes back); then, on
// thread 0, turns the per-thread counts into each thread's start among the
// keys. Returns whether the keys of the round fit in the `room` entries of
// K, the same on every thread.
template <typename Idx>
bool mark_busy(sort_state<Idx>& s, int t, const Idx* I, int64_t m, int64_t a0,
               int64_t a1, int64_t room) {
  uint64_t* busy = s.busy;
  int64_t count = 0;
  for (int64_t a = a0; a < a1; ++a) {
    uint64_t words = s.active[a], kept = words;
    while (words != 0) {
      const int64_t w = a * 64 + __builtin_ctzll(words);
      words &= words - 1;
      uint64_t word = 0;
      const int64_t end = std::min(m, w * 64 + 64);
      for (int64_t j = w * 64; j < end; ++j) {
        if (I[j] >= 0) word |= uint64_t{1} << (j & 63);
      }
      busy[w] = word;
      count += __builtin_popcountll(word);
      if (word == 0) kept &= ~(uint64_t{1} << (w & 63));
    }
    s.active[a] = kept;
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
  return s.keys_fit;
}

// The keys of the busy slots of the active words [64 * a0, 64 * a1) into K,
// in slot order, where each word's keys start (s.word_keys), and in s.same
// the slots that start a group (in active words only). A group's last slot
// is read from V once, at its first slot, rather than its neighbour's at
// every slot (each a load that misses the cache).
template <typename Idx>
void read_keys(sort_state<Idx>& s, int t, const Idx* I, const Idx* V, Idx* K,
               int64_t m, int64_t h, int64_t a0, int64_t a1) {
  uint64_t* starts = s.same;
  int64_t at = s.slice_lms[t];
  // The last slot of the group of the slots read so far; for the first
  // slot of the thread's words, that of the group of the slot before it.
  int64_t last = -1;
  const int64_t lo = a0 * kDoublingPiece;
  if (lo > 0 && lo < m && I[lo - 1] >= 0) last = V[I[lo - 1]];
  for (int64_t a = a0; a < a1; ++a) {
    uint64_t words = s.active[a];
    while (words != 0) {
      const int64_t w = a * 64 + __builtin_ctzll(words);
      words &= words - 1;
      s.word_keys[w] = static_cast<Idx>(at);
      uint64_t word = s.busy[w], first_bits = 0;
      while (word != 0) {
        const int64_t j = w * 64 + __builtin_ctzll(word);
        word &= word - 1;
        K[at++] = static_cast<Idx>(doubling_key(V, m, I[j], h));
        if (j > last) {
          first_bits |= uint64_t{1} << (j & 63);
          last = V[I[j]];
        }
      }
      starts[w] = first_bits;
    }
  }
}

// Sorts the group a[0, size), which starts at slot `first`, by its keys
// k[0, size) and numbers the new groups. Returns the members left in
// groups of two or more.
template <typename Idx>
int64_t split_by_keys(Idx* V, Idx* k, Idx* a, int64_t first, int64_t size) {
  sort_by_key(k, a, size);
  int64_t left = 0;
  int64_t i = 0;
  while (i < size) {
    int64_t j = i + 1;
    while (j < size && k[j] == k[i]) ++j;
    // The last new group keeps the group's number, so its members need no
    // writes (on periodic text they are nearly all of the group, round
    // after round).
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
  return left;
}

// Where the group that starts at slot `first` ends: at the next slot that
// starts another group or is in none (the bits of the round, not the
// group's number in V, whose load missed the cache for every group).
inline int64_t group_end(const uint64_t* starts, const uint64_t* busy,
                         int64_t first, int64_t m) {
  int64_t w = first >> 6;
  uint64_t stop = (starts[w] | ~busy[w]) & (~uint64_t{0} << (first & 63) << 1);
  while (stop == 0) {
    if (++w * 64 >= m) return m;
    stop = starts[w] | ~busy[w];
  }
  return std::min(m, w * 64 + __builtin_ctzll(stop));
}

// The groups of a round, each on the thread that takes the piece it starts
// in; thread 0 reports `step` after each of its pieces. Returns the members
// this thread left in groups.
template <typename Idx>
int64_t split_groups(sort_state<Idx>& s, int t, Idx* I, Idx* V, Idx* K,
                     int64_t m, double step) {
  const uint64_t* starts = s.same;
  const uint64_t* busy = s.busy;
  const Idx* key_at = s.word_keys;
  int64_t left = 0;
  for (;;) {
    const int64_t piece = s.next_bucket.fetch_add(1, std::memory_order_relaxed);
    const int64_t lo = piece * kDoublingPiece;
    if (lo >= m) break;
    report_step(s, t, step);
    uint64_t words = s.active[piece];
    while (words != 0) {
      const int64_t w = piece * 64 + __builtin_ctzll(words);
      words &= words - 1;
      uint64_t word = starts[w];
      while (word != 0) {
        const int64_t first = w * 64 + __builtin_ctzll(word);
        word &= word - 1;
        const int64_t size = group_end(starts, busy, first, m) - first;
        Idx* k =
            K + key_at[w] +
            __builtin_popcountll(busy[w] & ((uint64_t{1} << (first & 63)) - 1));
        left += split_by_keys(V, k, I + first, first, size);
      }
    }
  }
  return left;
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
  const int64_t words = (m + 63) / 64;
  // Each thread's words of busy, whole words of s.active, all of them
  // active before the first round.
  int64_t a0, a1;
  slice((words + 63) / 64, t, s.threads, &a0, &a1);
  const int64_t w0 = std::min(words, a0 * 64), w1 = std::min(words, a1 * 64);
  for (int64_t a = a0; a < a1; ++a) {
    const int64_t in_use = std::min<int64_t>(64, words - a * 64);
    s.active[a] = in_use == 64 ? ~uint64_t{0} : (uint64_t{1} << in_use) - 1;
  }
  for (int64_t h = 1, round = 1;; h *= 2, ++round) {
    // Rounds have no known count: each reports half the way left.
    const double step =
        5.5 -
        1.0 / static_cast<double>(int64_t{1} << std::min<int64_t>(round, 60));
    const bool fit = mark_busy(s, t, I, m, a0, a1, room);
    if (s.stopped) return;
    if (!fit) {
      if (s.always) {
        if (t == 0) doubling_sort(I, V, m, h);
      } else {
        s.declined.store(true, std::memory_order_relaxed);
      }
      return;
    }
    read_keys(s, t, I, V, K, m, h, a0, a1);
    s.barrier->arrive_and_wait();
    s.unsorted.fetch_add(split_groups(s, t, I, V, K, m, step),
                         std::memory_order_relaxed);
    s.barrier->arrive_and_wait();
    report_step(s, t, step);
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

// In place of the doubling, where byte_names_fit: each name of the string
// V[0, m) at the end of the array (the last slot of its group of equal
// substrings) becomes the number of groups before it, one byte each, in
// the free part of the array; libdivsufsort then sorts that string into
// SA[0, m), on thread 0. The order of its suffixes is the order of the LMS
// suffixes: the names are in the order of the substrings, and a suffix of
// the string that is a prefix of another sorts first, as in the doubling.
// Leaves the sorted order in SA[0, m) as the doubling does, unless
// libdivsufsort fails (s.declined).
// libdivsufsort into SA[0, m); for 5-byte entries into 64-bit ones over
// the same bytes, narrowed in place from the front (entry k is read from
// bytes [8k, 8k + 8) before it is written to [5k, 5k + 5)).
template <typename Idx>
int32_t sort_names_by_library(const uint8_t* bytes, Idx* SA, int64_t m) {
  return library_sort(bytes, SA, m);
}

int32_t sort_names_by_library(const uint8_t* bytes, index40* SA, int64_t m) {
  auto* wide = reinterpret_cast<int64_t*>(SA);
  if (library_sort(bytes, wide, m) != 0) return -1;
  for (int64_t k = 0; k < m; ++k) {
    const int64_t v = wide[k];
    SA[k] = index40(v);
  }
  return 0;
}

template <typename Idx>
void sort_byte_names(sort_state<Idx>& s, int t) {
  Idx* SA = s.SA;
  const int64_t m = s.m;
  const Idx* V = SA + s.n + 1 - m;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(SA) + m * kLibraryEntry<Idx>;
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
  if (t == 0 && sort_names_by_library(bytes, SA, m) != 0) {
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

}  // namespace

template <typename Idx>
bool sort_lms_suffixes(sort_state<Idx>& s, int t, bool byte_names) {
  Idx* SA = s.SA;
  const int64_t n = s.n, m = s.m;
  if (byte_names) {
    sort_byte_names(s, t);
  } else {
    doubling_on_thread(s, t, SA, SA + n + 1 - m, SA + m, m, n + 1 - 2 * m);
  }
  if (s.declined.load(std::memory_order_relaxed) || s.stopped) return false;
  s.barrier->arrive_and_wait();
  report_step(s, t, 5.5);
  // The ranks among the LMS positions become the positions.
  list_lms(s, t, SA + n + 1 - m);
  s.barrier->arrive_and_wait();
  int64_t lo, hi;
  slice(m, t, s.threads, &lo, &hi);
  const Idx* list = SA + n + 1 - m;
  for (int64_t r = lo; r < hi; ++r) SA[r] = list[SA[r]];
  s.barrier->arrive_and_wait();
  return true;
}

template bool sort_lms_suffixes(sort_state<int32_t>&, int, bool);
template bool sort_lms_suffixes(sort_state<int64_t>&, int, bool);
template bool sort_lms_suffixes(sort_state<index40>&, int, bool);

}  // namespace parallel_sort
