// Debian's libdivsufsort and libdivsufsort64 behind one name, for the
// engine's suffix sorts: the fallback of the fast sort (suffix_sort.cc) and
// the sort of the reduced string inside the parallel sort.
#ifndef BSDIFF_LIBRARY_SORT_H_
#define BSDIFF_LIBRARY_SORT_H_

#include <divsufsort.h>
#include <divsufsort64.h>

#include <cstdint>

// Sorts the n suffixes of T (the empty one not among them) into SA[0..n).
// Returns 0, or -1 when the library failed (it could not get its working
// area).
// REQUIRES: n >= 0, and n <= INT32_MAX for 32-bit entries.
inline int32_t library_sort(const uint8_t* T, int32_t* SA, int64_t n) {
  return divsufsort(T, SA, static_cast<int32_t>(n)) == 0 ? 0 : -1;
}
inline int32_t library_sort(const uint8_t* T, int64_t* SA, int64_t n) {
  return divsufsort64(T, SA, n) == 0 ? 0 : -1;
}

#endif  // BSDIFF_LIBRARY_SORT_H_
