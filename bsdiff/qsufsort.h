// The plain suffix sort: prefix doubling into 64-bit entries, the engine's
// reference and its fallback when the fast sorts fail.
#ifndef BSDIFF_QSUFSORT_H_
#define BSDIFF_QSUFSORT_H_

#include <cstdint>

// Builds the suffix array of `old` in `I` (slot r holds the start of the r-th
// smallest suffix, the empty suffix included, so I[0] == oldsize) and the
// ranks in `V` (I[V[p]] == p). Allocates nothing and uses a fixed amount of
// machine stack whatever the input.
// REQUIRES: oldsize >= 0, `I` and `V` writable for oldsize + 1 entries each.
// Their contents on entry do not matter.
void qsufsort(int64_t* I, int64_t* V, const uint8_t* old, int64_t oldsize);

#endif  // BSDIFF_QSUFSORT_H_
