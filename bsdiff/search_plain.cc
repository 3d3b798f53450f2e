/*
 * Binary search over sorted suffix slots that narrows to two neighbours, measures both and returns
 * the longer match; one template serves the overloads for the three slot types.
 */
#include "bsdiff/search_plain.h"

#include <cstdint>
#include <cstring>

#include "bsdiff/stream.h"

namespace {

template <typename Index>
int64_t search_in(const Index* I, const uint8_t* old, int64_t oldsize,
                  const uint8_t* new_bytes, int64_t newsize, int64_t st,
                  int64_t en, int64_t* pos) {
  // Probes fall strictly between the ends (0 and 5 give 2 first), so slots st and en are not
  // compared here, yet both must be readable.
  while (en - st >= 2) {
    const int64_t x = st + (en - st) / 2;
    const int64_t rest = oldsize - I[x];
    const int64_t n = rest < newsize ? rest : newsize;
    // A zero-length comparison is equal; memcmp is not asked to do it.
    if (n > 0 &&
        std::memcmp(old + I[x], new_bytes, static_cast<size_t>(n)) < 0) {
      st = x;
    } else {
      // Equality over n bytes lands here too: suffix "ab" lowers en for new bytes "abc", although
      // it sorts below them.
      en = x;
    }
  }

  const int64_t x = matchlen(old + I[st], oldsize - I[st], new_bytes, newsize);
  const int64_t y = matchlen(old + I[en], oldsize - I[en], new_bytes, newsize);
  // A tie goes to en; search_chained uses the same strict test, which keeps their positions
  // identical.
  if (x > y) {
    *pos = I[st];
    return x;
  }
  *pos = I[en];
  return y;
}

}  // namespace

int64_t search(const int64_t* I, const uint8_t* old, int64_t oldsize,
               const uint8_t* new_bytes, int64_t newsize, int64_t st,
               int64_t en, int64_t* pos) {
  return search_in(I, old, oldsize, new_bytes, newsize, st, en, pos);
}

int64_t search(const int32_t* I, const uint8_t* old, int64_t oldsize,
               const uint8_t* new_bytes, int64_t newsize, int64_t st,
               int64_t en, int64_t* pos) {
  return search_in(I, old, oldsize, new_bytes, newsize, st, en, pos);
}

int64_t search(const index40* I, const uint8_t* old, int64_t oldsize,
               const uint8_t* new_bytes, int64_t newsize, int64_t st,
               int64_t en, int64_t* pos) {
  return search_in(I, old, oldsize, new_bytes, newsize, st, en, pos);
}
