// Step 1 of the parallel suffix sort: the types of the positions (S or L)
// and the LMS positions, counted per slice of the text and per first two
// bytes, then written into their pairs' buckets.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "bsdiff/parallel_sort_state.h"

namespace parallel_sort {
namespace {

// Positions between two reports of thread 0 (a power of two of at least 64).
constexpr int64_t kTypesPiece = int64_t{1} << 20;

// Counts the bytes of T[lo, hi) into bytes[256]. Four tables take the
// counts in turn, so that a run of one byte does not wait on each count's
// last store before the next.
template <typename Idx>
void count_bytes(const uint8_t* T, int64_t lo, int64_t hi, Idx* bytes) {
  int64_t count[4][256] = {};
  int64_t i = lo;
  for (; i + 4 <= hi; i += 4) {
    count[0][T[i]]++;
    count[1][T[i + 1]]++;
    count[2][T[i + 2]]++;
    count[3][T[i + 3]]++;
  }
  for (; i < hi; ++i) count[0][T[i]]++;
  for (int c = 0; c < 256; ++c) {
    bytes[c] =
        static_cast<Idx>(count[0][c] + count[1][c] + count[2][c] + count[3][c]);
  }
}

// The S-type positions of one word of 64 from `less` (bit k: the byte at k
// is below the next one) and `same` (equal to it): a position takes the
// type of the next one while their bytes are equal, so each bit of `less`
// spreads down through the run of `same` below it, in six steps of
// doubling length; the run at the top takes `above`, the type of the first
// position of the next word.
inline uint64_t spread_types(uint64_t less, uint64_t same, bool above) {
  uint64_t s_type = less, run = same;
  for (int shift = 1; shift < 64; shift *= 2) {
    s_type |= run & (s_type >> shift);
    run &= run >> shift;
  }
  if (above) {
    const uint64_t stop = ~same;
    s_type |= stop == 0 ? ~uint64_t{0}
                        : ~uint64_t{0} << (63 - __builtin_clzll(stop)) << 1;
  }
  return s_type;
}

// Marks the S-type positions of this thread's words and counts its bytes,
// a word at a time from the last. Thread 0 reports every kTypesPiece
// positions (step 0 to 0.5).
template <typename Idx>
void find_types(sort_state<Idx>& s, int t) {
  int64_t w0, w1;
  slice(s.words, t, s.threads, &w0, &w1);
  const uint8_t* T = s.T;
  const int64_t n = s.n;
  const int64_t lo = std::min(w0 * 64, n);
  const int64_t hi = std::min(w1 * 64, n);
  for (int64_t w = w0; w < w1; ++w) s.types[w] = 0;
  if (n >= w0 * 64 && n < w1 * 64) s.types[n >> 6] |= uint64_t{1} << (n & 63);
  count_bytes(T, lo, hi, s.byte_count + int64_t{256} * t);
  if (lo == hi) return;
  // The type of the slice's last position: that of the first position after
  // it that holds another byte (the end counts as smaller).
  bool last_s;
  {
    int64_t k = hi;
    while (k < n && T[k] == T[hi - 1]) ++k;
    last_s = k < n && T[k] > T[hi - 1];
  }
  bool above = false;  // the type of the first position of the next word
  for (int64_t base = (hi - 1) & ~int64_t{63}; base >= lo; base -= 64) {
    // Positions base + k, k < count, compared with the next; the slice's
    // last one stands alone, its type known.
    const int64_t count = std::min<int64_t>(64, hi - base);
    const int64_t compared = base + count == hi ? count - 1 : count;
    uint64_t less = 0, same = 0;
    for (int64_t k = 0; k < compared; ++k) {
      const uint8_t a = T[base + k], b = T[base + k + 1];
      less |= static_cast<uint64_t>(a < b) << k;
      same |= static_cast<uint64_t>(a == b) << k;
    }
    if (compared < count) less |= static_cast<uint64_t>(last_s) << compared;
    uint64_t word = spread_types(less, same, above);
    if (count < 64) word &= (uint64_t{1} << count) - 1;
    s.types[base >> 6] |= word;
    above = word & 1;
    if ((base & (kTypesPiece - 1)) == 0) {
      report_step(
          s, t,
          0.5 * static_cast<double>(hi - base) / static_cast<double>(hi - lo));
    }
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

}  // namespace

template <typename Idx>
void count_lms_positions(sort_state<Idx>& s, int t) {
  find_types(s, t);
  s.barrier->arrive_and_wait();
  report_step(s, t, 0.5);
  count_lms(s, t);
  {
    int64_t lo, hi;
    slice((s.n / 2 + 64) / 64, t, s.threads, &lo, &hi);
    for (int64_t w = lo; w < hi; ++w) s.same[w] = 0;
  }
  s.barrier->arrive_and_wait();
  if (t == 0) place_buckets(s);
  s.barrier->arrive_and_wait();
}

template <typename Idx>
void bucket_lms_positions(sort_state<Idx>& s, int t) {
  scatter_lms(s, t);
  s.barrier->arrive_and_wait();
}

template void count_lms_positions(sort_state<int32_t>&, int);
template void count_lms_positions(sort_state<int64_t>&, int);
template void count_lms_positions(sort_state<index40>&, int);
template void bucket_lms_positions(sort_state<int32_t>&, int);
template void bucket_lms_positions(sort_state<int64_t>&, int);
template void bucket_lms_positions(sort_state<index40>&, int);

}  // namespace parallel_sort
