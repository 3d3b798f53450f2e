// A suffix sort on several threads: induced sorting (the LMS-suffix scheme
// of SA-IS) with its steps cut into work the threads share.
//
//   1. The types of the positions (S or L, one bit each) and the LMS
//      positions, counted per first two bytes, per slice of the text.
//   2. The LMS substrings (from one LMS position to the next, both ends
//      included) sorted by a multikey quicksort, one two-byte bucket at a
//      time on whichever thread is free.
//   3. When two LMS substrings are equal, the LMS suffixes are ranked by
//      prefix doubling (Larsson and Sadakane) over the string of their
//      substrings' names, on one thread.
//   4. The two induction passes, in blocks: the threads read the bytes and
//      types that the block's entries lead to (the cache misses), then one
//      thread writes the block's entries into their buckets.
//
// The result is the suffix array, which is unique: the same array as
// libdivsufsort's, with the empty suffix in front.
//
// Working memory beyond the array, for n = oldsize bytes and t threads:
// n / 8 bytes of types, one rank counter per 64 bytes (n / 16 bytes for
// 32-bit entries, n / 8 for 64-bit), m / 8 bytes of marks for the m <= n / 2
// LMS substrings, 65536 counters per thread (256 KiB for 32-bit, 512 KiB for
// 64-bit entries) and 2 * 65536 entries for the induction blocks. With
// 32-bit entries that is at most 0.25 * n + t * 256 KiB + 1 MiB; the
// caller keeps it below one byte per old byte by keeping t * 256 KiB below
// n / 2 (parallel_sort_threads does).
#ifndef BSDIFF_PARALLEL_SORT_H_
#define BSDIFF_PARALLEL_SORT_H_

#include <cstdint>

// Where the sort takes its working memory. `malloc` returns a block of at
// least `size` bytes or null; `free` gives back a block that `malloc`
// returned.
struct parallel_sort_memory {
  void* (*malloc)(uint64_t size);
  void (*free)(void* ptr);
};

// Builds the suffix array of old[0, oldsize) in I[0, oldsize]: I[0] =
// oldsize (the empty suffix), then the positions of the suffixes in
// increasing order. Runs on `threads` threads, the caller's included (at
// least 1), all joined before it returns; the array is the same whatever
// the number. `memory` may be null for the C heap. Returns 0, or -1 when
// it could not get its working memory or start a thread, or when, for
// 32-bit entries, oldsize >= 2^31; the contents of I are then undefined and
// the caller may sort with another sorter into the same array.
// REQUIRES: oldsize >= 0, I writable for oldsize + 1 entries.
int32_t parallel_suffix_sort(const uint8_t* old, int64_t oldsize, int32_t* I,
                             int threads, const parallel_sort_memory* memory);
int32_t parallel_suffix_sort(const uint8_t* old, int64_t oldsize, int64_t* I,
                             int threads, const parallel_sort_memory* memory);

// How many threads parallel_suffix_sort should run on for `oldsize` bytes
// when `threads` are available, or 0 when libdivsufsort on one thread is the
// faster choice there (one thread, small inputs). Also keeps the per-thread
// counters within the memory bound above.
int parallel_sort_threads(int64_t oldsize, int threads);

#endif  // BSDIFF_PARALLEL_SORT_H_
