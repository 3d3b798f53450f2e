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

// Marks the S-type positions of this thread's words and counts its bytes.
// Thread 0 reports every kTypesPiece positions (step 0 to 0.5).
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
      if ((i & (kTypesPiece - 1)) == 0) {
        report_step(
            s, t,
            0.5 * static_cast<double>(hi - i) / static_cast<double>(hi - lo));
      }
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
