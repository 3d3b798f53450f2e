// The plain search: a binary search of the suffix array that compares each
// probed suffix with the new bytes from their first byte on. Every other
// search gives exactly what it gives.
#ifndef BSDIFF_SEARCH_PLAIN_H_
#define BSDIFF_SEARCH_PLAIN_H_

#include <cstdint>

#include "bsdiff/index40.h"

// Binary search of the suffix array slots `st` to `en` for a long match of
// `new_bytes`. Stores the old position of the match in `*pos` and returns its
// length. Not always the longest match in the old bytes: a suffix that equals
// a prefix of `new_bytes` sends the search below it.
int64_t search(const int64_t* I, const uint8_t* old, int64_t oldsize,
               const uint8_t* new_bytes, int64_t newsize, int64_t st,
               int64_t en, int64_t* pos);
int64_t search(const int32_t* I, const uint8_t* old, int64_t oldsize,
               const uint8_t* new_bytes, int64_t newsize, int64_t st,
               int64_t en, int64_t* pos);
int64_t search(const index40* I, const uint8_t* old, int64_t oldsize,
               const uint8_t* new_bytes, int64_t newsize, int64_t st,
               int64_t en, int64_t* pos);

#endif  // BSDIFF_SEARCH_PLAIN_H_
