// The suffix array of the old bytes, as the engine builds it for a run.
//
// Three sorts give the same array. The fast ones, by induced sorting, into
// 32-bit or 64-bit entries: the engine's own on several threads
// (parallel_sort.h), where it beats the other, and Debian's libdivsufsort on
// the calling thread, with a small working area of its own; suffix_sort()
// chooses between them (suffix_sort.cc). Into 5-byte entries (index40.h),
// the engine's own alone. And qsufsort(), the
// prefix-doubling sort, into 64-bit entries only and with a rank array as
// large as the suffix array (qsufsort.cc). build_suffix_array() chooses
// between the fast sorts and the plain one.
#ifndef BSDIFF_SUFFIX_SORT_H_
#define BSDIFF_SUFFIX_SORT_H_

#include <cstdint>

#include "bsdiff/index40.h"
#include "bsdiff/stream.h"

// Builds the suffix array of `old` in `I` as qsufsort does, by induced
// sorting. `threads` is how many threads the sort may use, the caller's
// included (0 for as many as the process may run on); the array is the same
// whatever the number. From 4 MiB on and on two threads or more, the
// engine's own parallel sort runs first (parallel_sort.h: on up to 16
// threads, its last step on 8 of them below 32 MiB, with a working area
// from the C library's malloc of at most one byte per old byte); elsewhere,
// and where that sort gives way (runs, short periods) or fails,
// libdivsufsort sorts on the calling thread alone. Returns 0, or -1 when
// libdivsufsort failed (it could not get its working area) or, for 32-bit
// entries, oldsize >= 2^31; the contents of `I` are then undefined.
// REQUIRES: oldsize >= 0, `I` writable for oldsize + 1 entries.
int32_t suffix_sort(const uint8_t* old, int64_t oldsize, int32_t* I,
                    int threads);
int32_t suffix_sort(const uint8_t* old, int64_t oldsize, int64_t* I,
                    int threads);
// 5-byte entries: the engine's own parallel sort, never giving way, on up
// to 16 threads whatever the size (one is enough), with its working area
// from the C library's malloc (0.47 bytes per old byte at most); -1 when it
// failed or oldsize >= 2^39.
// REQUIRES: as above, and `I` aligned as an int64_t is.
int32_t suffix_sort(const uint8_t* old, int64_t oldsize, index40* I,
                    int threads);

// How many threads the fast sort runs its parallel sort on for entries of
// `entry_bytes` (4, 5 or 8), `threads` being available (0 for the
// process's processors); 0 where libdivsufsort sorts instead.
int suffix_sort_threads(int64_t oldsize, int threads, int entry_bytes);

// Sorts the suffixes of `old` into *I, an array of oldsize + 1 entries of
// *entry_bytes bytes each (4: int32_t, 5: index40, 8: int64_t) that the
// caller took through stream->malloc. The fast sort runs first, on up to
// `threads` threads (see suffix_sort()), unless `plain` is set; when it
// sorts on several threads, and always for 5-byte entries, it takes its
// working area through stream->malloc (one block of at most one byte per
// old byte) and gives it back before it returns. When it fails, and with
// `plain`, the plain sort takes over: an array of 4 or 5-byte entries is
// first exchanged for a 64-bit one (free, then malloc; *entry_bytes becomes
// 8), and a
// rank array of 8 * (oldsize + 1) bytes is taken through malloc while it sorts
// and given back before the call returns. Returns 0, or -1 when a malloc
// returned null or `progress` stopped the parallel sort; *I then holds the
// array the caller must still free, or null.
// `progress`, when not null, is told of the parallel sort's steps as
// bsdiff_options.progress is (stage bsdiff_stage_sorting); once it returns
// non-zero, the parallel sort stops at its next step.
// REQUIRES: oldsize >= 0, `old` readable for oldsize bytes; oldsize < 2^31
// for 4-byte entries and < 2^39 for 5-byte ones.
int32_t build_suffix_array(const uint8_t* old, int64_t oldsize, bool plain,
                           int threads, struct bsdiff_stream* stream, void** I,
                           int* entry_bytes,
                           int32_t (*progress)(void*, int32_t, int64_t,
                                               int64_t) = nullptr,
                           void* progress_opaque = nullptr);

#endif  // BSDIFF_SUFFIX_SORT_H_
