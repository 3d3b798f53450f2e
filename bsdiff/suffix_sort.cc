// The fast suffix sort, libdivsufsort called, and the choice between it and
// the plain sort.
#include "bsdiff/suffix_sort.h"

#include <divsufsort.h>
#include <divsufsort64.h>

#include <cstdint>

#include "bsdiff/bsdiff.h"

// libdivsufsort sorts the suffixes of the old bytes without the empty one,
// into the slots after it.
int32_t suffix_sort(const uint8_t* old, int64_t oldsize, int32_t* I,
                    int /*threads*/) {
  if (oldsize < 0 || oldsize > INT32_MAX) return -1;
  I[0] = static_cast<int32_t>(oldsize);
  if (oldsize == 0) return 0;
  return divsufsort(old, I + 1, static_cast<int32_t>(oldsize)) == 0 ? 0 : -1;
}

int32_t suffix_sort(const uint8_t* old, int64_t oldsize, int64_t* I,
                    int /*threads*/) {
  if (oldsize < 0) return -1;
  I[0] = oldsize;
  if (oldsize == 0) return 0;
  return divsufsort64(old, I + 1, oldsize) == 0 ? 0 : -1;
}

namespace {

// The plain sort into the 64-bit entries of I, with the rank array it needs.
int32_t plain_sort(const uint8_t* old, int64_t oldsize, int64_t* I,
                   struct bsdiff_stream* stream) {
  int64_t* V = static_cast<int64_t*>(
      stream->malloc(static_cast<uint64_t>(oldsize + 1) * sizeof(int64_t)));
  if (V == nullptr) return -1;
  qsufsort(I, V, old, oldsize);
  stream->free(V);
  return 0;
}

}  // namespace

int32_t build_suffix_array(const uint8_t* old, int64_t oldsize, bool plain,
                           int threads, struct bsdiff_stream* stream, void** I,
                           bool* narrow) {
  if (!plain) {
    const int32_t sorted =
        *narrow ? suffix_sort(old, oldsize, static_cast<int32_t*>(*I), threads)
                : suffix_sort(old, oldsize, static_cast<int64_t*>(*I), threads);
    if (sorted == 0) return 0;
  }
  // The plain sort works on 64-bit entries only.
  if (*narrow) {
    stream->free(*I);
    *narrow = false;
    *I = stream->malloc(static_cast<uint64_t>(oldsize + 1) * sizeof(int64_t));
    if (*I == nullptr) return -1;
  }
  return plain_sort(old, oldsize, static_cast<int64_t*>(*I), stream);
}
