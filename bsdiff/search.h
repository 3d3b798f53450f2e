// The searches of the old file's suffix array for the match at a position of
// the new file, one file per way, and search_run(), which chooses between
// them for a list of positions.
//
// Every way gives the same result. search() (search_plain.h) is the plain
// binary search: it compares each probed suffix with the new bytes from
// their first byte on. search_batch() (search_batch.h) runs up to kMaxBatch
// searches in step, each giving exactly what search() gives over the whole
// array, starting below a table of the first probes that every search makes
// and comparing each probe only past the bytes its range is known to share.
// search_chained() (search_chained.h) gives it again for one position, from
// a reference that the search of an earlier position found, through the lcp
// index; it reads few old bytes where matches are long. search_zeros()
// (search_zeros.h) answers positions in long runs of zeros without a probe,
// and the memo (search_memo.h) repeats a recent result where the new bytes
// it depends on repeat. The workers and the scan's own windows
// (lookahead.h) call search_run().
//
// All of them only read the suffix array, the old and new bytes, the table
// and the index, so any number of threads may search at once.
#ifndef BSDIFF_SEARCH_H_
#define BSDIFF_SEARCH_H_

#include <cstdint>

#include "bsdiff/search_batch.h"
#include "bsdiff/search_chained.h"
#include "bsdiff/search_context.h"
#include "bsdiff/search_memo.h"
#include "bsdiff/search_plain.h"
#include "bsdiff/search_zeros.h"

// Searches the `count` positions listed in `positions` (ascending) into
// out[0..count), starting from the reference (r, L) that holds at position
// `at`: through search_zeros() where it applies, from the memo where it
// holds the result, by reference where the reference is long and there is an
// index, otherwise in batches. `run` is the calling thread's own.
template <typename Index>
void search_run(const search_context<Index>* c, const int64_t* positions,
                int64_t count, struct found* out, int64_t r, int64_t L,
                int64_t at, struct searcher* run);

// The positions first to first + count - 1, for search_run.
inline void consecutive(int64_t first, int64_t count, int64_t* positions) {
  for (int64_t i = 0; i < count; i++) positions[i] = first + i;
}

#endif  // BSDIFF_SEARCH_H_
