// A suffix sort on several threads: induced sorting (the LMS-suffix scheme
// of SA-IS) with its steps cut into work the threads share.
//
//   1. The types of the positions (S or L, one bit each) and the LMS
//      positions, counted per first two bytes, per slice of the text.
//   2. The LMS substrings (from one LMS position to the next, both ends
//      included) sorted by keys of several symbols (7, or 3 where 64-bit
//      keys do not fit in the free part of the array) and a quicksort by
//      key, the groups of equal keys sorted further on by their next keys;
//      one two-byte bucket at a time on whichever thread is free; a large
//      bucket is split by one partition step and its parts shared out
//      again.
//   3. When two LMS substrings are equal, the LMS suffixes are ranked by
//      sorting the string of their substrings' names. Where at most 256
//      substrings differ, the names are written one byte each and
//      libdivsufsort sorts them on one thread. Otherwise they are sorted by
//      prefix doubling over the string of names, the
//      groups of a round shared out among the threads (the keys of a round
//      are read before it changes any group); on one thread, in the manner
//      of Larsson and Sadakane, when the keys do not fit in the free part
//      of the array (only when told never to give way, below). Where many
//      suffixes are still tied after a few rounds (long copies), the ties
//      of two are split in one pass from the end of the string down.
//   4. The two induction passes, in blocks: while one thread writes the
//      entries of a block into their buckets, the others read ahead in the
//      next block the bytes and types that its entries lead to (the cache
//      misses).
//
// The result is the suffix array, which is unique: the same array as
// libdivsufsort's, with the empty suffix in front.
//
// Working memory beyond the array, in one block, for n = oldsize bytes, t
// threads and entries of w bytes (4, 5 or 8): n / 8 bytes of types, one
// counter per 64 bytes (w * n / 64), two bit sets of n / 2 bits and one
// counter per 64 of their bits (n / 8 + w * n / 128), 65536 counters per
// thread (w * 64 KiB), two induction blocks of b = n / 128 entries at most
// (a power of two from 2^14 to 2^18) of w + 1 bytes each, and below 1 MiB
// of fixed tables. With 32-bit entries that is at most 0.43 * n + t * 257
// KiB + 1 MiB, with 5-byte ones 0.47 * n + t * 322 KiB + 1 MiB, with 64-bit
// ones 0.58 * n + t * 514 KiB + 1 MiB;
// parallel_sort_threads picks thread counts that keep it within one byte
// per old byte. Where libdivsufsort sorts the names, it takes its own
// working area, below 1 MiB, from the C library's malloc.
#ifndef BSDIFF_PARALLEL_SORT_H_
#define BSDIFF_PARALLEL_SORT_H_

#include <cstdint>

#include "bsdiff/index40.h"

// How the sort runs. `threads` counts the caller's thread (at least 1).
// `malloc` returns a block of at least `size` bytes or null, `free` gives
// back a block that `malloc` returned; both null for the C heap. Both get
// `alloc_opaque`, which belongs to the caller. With `always` set, the sort
// never gives way to libdivsufsort (for tests).
// `progress`, when not null, is called on the calling thread after each
// step, each part of the substrings it sorts, each doubling round and each
// block of the induction, with `progress_opaque`, stage
// bsdiff_stage_sorting (stream.h), an estimate of the old bytes sorted that
// never falls and oldsize. Once it returns non-zero the sort stops at its
// next step, round or block (returning 2), or finishes if none is left.
struct parallel_sort_options {
  int threads;
  void* (*malloc)(void* opaque, uint64_t size);
  void (*free)(void* opaque, void* ptr);
  int always;
  int32_t (*progress)(void* opaque, int32_t stage, int64_t done, int64_t total);
  void* progress_opaque;
  void* alloc_opaque;
};

// Builds the suffix array of old[0, oldsize) in I[0, oldsize]: I[0] =
// oldsize (the empty suffix), then the positions of the suffixes in
// increasing order. All its threads are joined before it returns; the
// array is the same whatever their number. Returns
//    0 when I holds the suffix array;
//    1 when it gave way, the input being one that libdivsufsort sorts
//      faster: mostly runs and falling stretches (fewer than one LMS
//      position in 16 bytes), a short period (fewer than one distinct LMS
//      substring in 65536, when more than 256 differ or their names would
//      not fit in bytes beside them) or, on fewer than 8 threads, long
//      copies (a third of the LMS suffixes still tied after sorting by 8
//      names and splitting the ties of two); also when libdivsufsort,
//      sorting the names, could not get its working area;
//   -1 when it could not get its working memory or start a thread, or when,
//      for 32-bit entries, oldsize >= 2^31 (for 5-byte ones, 2^39);
//    2 when `progress` asked it to stop.
// Unless it returns 0, the contents of I are undefined; but for 2, the
// caller sorts with libdivsufsort into the same array.
// The 5-byte entries (index40.h) have no libdivsufsort of their own: the
// caller sets `always` for them, and where the names are sorted by
// libdivsufsort the sort lends it the array's first 8 * m bytes (m the LMS
// suffixes, at most n / 2), which must then be aligned as an int64_t is.
// REQUIRES: oldsize >= 0, I writable for oldsize + 1 entries.
int32_t parallel_suffix_sort(const uint8_t* old, int64_t oldsize, int32_t* I,
                             const parallel_sort_options* options);
int32_t parallel_suffix_sort(const uint8_t* old, int64_t oldsize, int64_t* I,
                             const parallel_sort_options* options);
int32_t parallel_suffix_sort(const uint8_t* old, int64_t oldsize, index40* I,
                             const parallel_sort_options* options);

// How many threads parallel_suffix_sort should run on for `oldsize` bytes
// and entries of `entry_bytes` (4 or 8) when `threads` are available, or 0
// when libdivsufsort on one thread is the better choice there: below 4 MiB,
// on one thread, or where its working memory would pass one byte per old
// byte. At most 16 (below 32 MiB, only 8 of them take part in the
// induction, step 4).
int parallel_sort_threads(int64_t oldsize, int threads, int entry_bytes);

// The working area parallel_suffix_sort takes, in one block, for `oldsize`
// bytes on `threads` threads with entries of `entry_bytes` (4 or 8); 0 for
// fewer than 2 bytes, which it sorts without one.
uint64_t parallel_sort_area(int64_t oldsize, int threads, int entry_bytes);

#endif  // BSDIFF_PARALLEL_SORT_H_
