// The search by reference: one search that starts from what the search of
// an earlier position found, through the lcp index.
#ifndef BSDIFF_SEARCH_CHAINED_H_
#define BSDIFF_SEARCH_CHAINED_H_

#include <cstdint>

#include "bsdiff/lcp_index.h"
#include "bsdiff/search_context.h"

// A position whose reference matches at least this many bytes is searched
// by reference when there is an index; otherwise a batch of positions is
// searched plainly, which is quicker wherever matches are short.
constexpr int64_t kLongReference = 64;

// The search at P (plen bytes) into *out, exactly what search() finds over
// slots 0 to oldsize, starting from the reference r: an old suffix whose
// match with P is L bytes long (L < 0: no reference).
// REQUIRES: `index` built from the same I and old.
template <typename Index>
void search_chained(const Index* I, const uint8_t* old, int64_t oldsize,
                    const uint8_t* P, int64_t plen,
                    const struct lcp_index* index, int64_t r, int64_t L,
                    struct found* out);

#endif  // BSDIFF_SEARCH_CHAINED_H_
