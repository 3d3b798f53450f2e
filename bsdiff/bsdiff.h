// The entry point of the difference engine and its options: sorts the
// suffixes of the old bytes and writes the record stream that rebuilds the
// new bytes from them. The stream record is in stream.h.
//
// The engine is plain C-style code: it prints nothing, keeps no state between
// calls and takes its working memory from the allocator in its stream record
// (its threads' stacks and about 100 KiB of fixed tables on the calling
// thread's stack excepted).
#ifndef BSDIFF_BSDIFF_H_
#define BSDIFF_BSDIFF_H_

#include <cstdint>

#include "bsdiff/stream.h"

// Writes the records that turn `old` into `new_bytes` through `stream`.
// Calls, in order: malloc of the suffix array, malloc of the output buffer,
// the writes, free of the output buffer, free of the suffix array; a failure
// cuts the sequence short and still frees what was obtained. Returns 0 when
// every record was written and -1 when an allocation or a write failed.
// Between the malloc of the output buffer and the first write, and on the
// calling thread, the engine may take more things through the stream and give
// them back (free) before the free of the output buffer: when the old file has
// 4 MiB or more and two processors or more sort it, and always for 5-byte
// entries (from 2^31 on), the parallel suffix sort's working area, once,
// first of all, given back before the scan (at most 0.43 bytes per old byte
// for 32-bit entries, 0.47 for 5-byte ones, 0.58 for 64-bit ones, plus
// about 257, 322 or 514 KiB per thread and 1 MiB; should it return null,
// libdivsufsort sorts instead, with the same array, or for 5-byte entries
// the plain sort, below); then, in the scan,
// when the old file has 4 MiB or more, a table of the searches' first probes,
// once (2^min(18, w - 7) nodes of 16 bytes, w the bit width of oldsize: 1 to 4
// MiB), then one of where the searches start by their first two bytes, once
// (2 MiB); the ring of the threads that search ahead, once, at the start of
// the scan (3.5 MiB), or on two to six threads in its stead the segments'
// logs and the other threads' memos (scan_segments_bytes, scan_segments.h:
// 2 to 5.8 MiB); after it (or in its stead when no other thread
// searches), on new files as long as those the workers search, a memo of the
// scan's own results, once (192 KiB); the lcp index, once, when the searches
// begin to compare far more bytes than the scan moves (three blocks, rank, lcp
// and tables, about 8.6 bytes per old byte in all; only below 2^31); and a
// filter of the old 9-byte strings, once, when many searches find no match
// that long (oldsize / 8 + 1 words of 8 bytes). None is needed: when a malloc
// for them returns null, the scan goes on without them, with the same records.
// The engine's threads are started and joined within the call; everything they
// do is read the buffers, fill the ring or scan segments into their logs,
// and build parts of the lcp index and of the filter.
//
// bsdiff_memory_need (memory_need.h) computes what follows for given sizes
// and options, from the formulas the allocations use.
// Memory taken through the stream: the suffix array, 4 * (oldsize + 1) bytes
// while oldsize < 2^31, 5 * (oldsize + 1) while oldsize < 2^39 and
// 8 * (oldsize + 1) beyond (bsdiff_options.narrow_limit and packed_limit;
// bsdiff_entry_bytes), and the output buffer, in which the add bytes are
// formed 256 KiB at a time (newsize + 1 bytes where that is less:
// diff_buffer_bytes, scan.h), plus the table, the ring, the index and the
// filter above and the parallel sort's working area. libdivsufsort, where it
// sorts, runs on the calling thread and takes a working area of its own from
// the C library's malloc (about 256 KiB for 32-bit entries, 512 KiB for 64-bit
// ones and for the names the parallel sort hands it on 5-byte ones). Should
// that sort fail, the engine falls back on the plain sort: it exchanges a
// 32-bit or 5-byte suffix array for a 64-bit one (free, then malloc) and takes
// a rank array of 8 * (oldsize + 1) bytes through malloc while it sorts, giving
// it back (free) before the scan; at most 16 * (oldsize + 1) bytes and the
// output buffer then. REQUIRES: oldsize >= 0, newsize >= 0, both buffers
// readable for their sizes and unchanged until the call returns.
int32_t bsdiff(const uint8_t* old, int64_t oldsize, const uint8_t* new_bytes,
               int64_t newsize, struct bsdiff_stream* stream);

// The special values of the options' thresholds (index_ratio,
// grams_after): the engine's own choice, and from the first search on (any
// negative value does).
constexpr int64_t kBsdiffDefault = 0;
constexpr int64_t kBsdiffAtOnce = -1;

// How the engine sorts and searches; bsdiff() runs with
// bsdiff_default_options(). The other settings exist so that tests and
// benchmarks can reach every path. Every setting gives the same records.
struct bsdiff_options {
  // Old files shorter than this get a suffix array of 32-bit entries; the
  // others, where shorter than packed_limit, 5-byte entries (40 bits), and
  // longer ones 64-bit entries. narrow_limit: default and upper bound 2^31;
  // packed_limit: default and upper bound 2^39. Both 0: 64-bit entries.
  int64_t narrow_limit;
  int64_t packed_limit;
  // Non-zero: sort with the plain prefix-doubling sort only (qsufsort, 64-bit
  // entries, with its rank array), the reference engine.
  int plain_sort;
  // Non-zero: act as if the fast suffix sort had failed, so that the fallback
  // runs.
  int fail_fast_sort;
  // How many threads may work, the caller's included; 0 for as many as the
  // process may run on (its affinity mask). The suffix sort runs on the
  // caller's; the others search ahead of the scan once the new file has 256
  // bytes or more, or a MiB or more when the number is left to the engine,
  // and the lcp index is built on all of them.
  int threads;
  // The searches start from what the previous position found once they have
  // compared more than this many bytes per byte the scan moved (and besides
  // a MiB or a byte per old byte, whichever is more); that takes an lcp
  // index of about 8.6 bytes per old byte. kBsdiffDefault for the default
  // (256), kBsdiffAtOnce for as soon as the first search.
  int64_t index_ratio;
  // Non-zero: every search runs on its own, plain (no lcp index, no filter,
  // no shortcut at runs of zeros).
  int plain_search;
  // The scan passes by positions where only a match of 9 bytes or more would
  // change what it does, once a filter of the old file's 9-byte strings
  // rules such a match out; the filter, of one byte per old byte, is built
  // once the scan has searched this many such positions. kBsdiffDefault for
  // the default (oldsize / 16 + 4096 while threads search ahead of the scan,
  // and oldsize / 256 + 4096 where it searches alone), kBsdiffAtOnce for
  // from the first position.
  int64_t grams_after;
  // Null (the default), or told how far the run is, on the calling thread:
  // the stage (bsdiff_stage_sorting, then bsdiff_stage_scanning, in
  // stream.h), the old
  // bytes sorted or the new bytes scanned so far and the stage's total. Each
  // stage starts with done 0 and ends with done == total; within a stage
  // done never falls. Called every few thousand positions of the scan and
  // at every step of the parallel sort (libdivsufsort, where it sorts,
  // cannot report). A non-zero result stops the run, which returns -1 (a
  // sort already under way runs to its end first).
  int32_t (*progress)(void* opaque, int32_t stage, int64_t done, int64_t total);
  void* progress_opaque;
};

void bsdiff_default_options(struct bsdiff_options* options);

// The bytes of a suffix-array entry the engine takes for `oldsize` under
// `options`: 4, 5 or 8 (8 with plain_sort).
int bsdiff_entry_bytes(int64_t oldsize, const struct bsdiff_options* options);

// bsdiff() with the given options.
int32_t bsdiff_with_options(const uint8_t* old, int64_t oldsize,
                            const uint8_t* new_bytes, int64_t newsize,
                            struct bsdiff_stream* stream,
                            const struct bsdiff_options* options);

// The sort and the scan of bsdiff_with_options apart, for a caller that
// scans several new files against one old one: the suffix array sorted
// once, then the records of each new file as bsdiff_with_options writes
// them with the same options.
struct bsdiff_sorted {
  void* I;          // the suffix array, or null where none is held
  int entry_bytes;  // the bytes of its entries: 4, 5 or 8
};

// Sorts the suffixes of `old` into an array taken through stream->malloc
// (the sort's working area as bsdiff() describes it, given back before the
// call returns; the plain sort's fallback may exchange the array for a
// wider one). Returns 0 with sorted->I set, or -1 with nothing held when an
// allocation failed or the progress callback stopped the run.
int32_t bsdiff_sort(const uint8_t* old, int64_t oldsize,
                    struct bsdiff_stream* stream,
                    const struct bsdiff_options* options,
                    struct bsdiff_sorted* sorted);

// Writes the records that turn `old`, sorted by bsdiff_sort, into
// `new_bytes`: the output buffer and the scan's structures are taken
// through `stream` and given back. Returns 0, or -1 as bsdiff does.
int32_t bsdiff_with_sorted(const uint8_t* old, int64_t oldsize,
                           const struct bsdiff_sorted* sorted,
                           const uint8_t* new_bytes, int64_t newsize,
                           struct bsdiff_stream* stream,
                           const struct bsdiff_options* options);

// Gives back the array bsdiff_sort took (nothing where it holds none).
void bsdiff_sorted_free(struct bsdiff_stream* stream,
                        struct bsdiff_sorted* sorted);

#endif  // BSDIFF_BSDIFF_H_
