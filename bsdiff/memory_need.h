// What a run of the exact engine takes through its stream record, from the
// same formulas its allocations use.
#ifndef BSDIFF_MEMORY_NEED_H_
#define BSDIFF_MEMORY_NEED_H_

#include <cstdint>

#include "bsdiff/bsdiff.h"

// Bytes, for given sizes and options (threads 0: the process's processors).
struct bsdiff_need {
  // At the two peaks through the stream: while the suffix array is sorted
  // (the array, the output buffer and the sort's working area: the parallel
  // sort's, or the plain sort's rank array and its wide array) and while the
  // scan runs (the array, the buffer, the searches' tables, the ring and
  // the memo). `peak` is the larger.
  uint64_t sort;
  uint64_t scan;
  uint64_t peak;
  // Built only once the scan sees them pay, each on top of `scan`: the lcp
  // index (0 where it is never built: 5 and 8-byte entries, plain searches) and
  // the filter of 9-byte strings (0 with plain searches).
  uint64_t lcp_index;
  uint64_t gram_filter;
  // From the C library's heap, not the stream: libdivsufsort's working
  // area where it sorts (about; it is the library's).
  uint64_t heap;
};

void bsdiff_memory_need(int64_t oldsize, int64_t newsize,
                        const struct bsdiff_options* options,
                        struct bsdiff_need* need);

#endif  // BSDIFF_MEMORY_NEED_H_
