// Differential suffix sorts: the parallel sort must give libdivsufsort's
// array for any bytes. Byte 0 chooses the threads (bits 0-2: 1 to 8) and
// the width (bit 3: 64-bit entries, bit 4: 5-byte ones, compared with the
// 64-bit array); the rest is the text. The sort is told
// never to give way, so that runs and periodic text take its own path too.
#include <divsufsort.h>
#include <divsufsort64.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bsdiff/parallel_sort.h"

namespace {

template <typename Idx, typename Got = Idx>
void Check(const uint8_t* text, int64_t size, int threads) {
  std::vector<Idx> want(size + 1);
  std::vector<Got> got(size + 1);
  want[0] = static_cast<Idx>(size);
  if (size > 0) {
    const int r =
        sizeof(Idx) == 4
            ? divsufsort(text, reinterpret_cast<int32_t*>(want.data()) + 1,
                         static_cast<int32_t>(size))
            : divsufsort64(text, reinterpret_cast<int64_t*>(want.data()) + 1,
                           size);
    if (r != 0) std::abort();
  }
  parallel_sort_options options{};  // the C heap, no progress
  options.threads = threads;
  options.always = 1;
  if (parallel_suffix_sort(text, size, got.data(), &options) != 0 ||
      std::vector<Idx>(got.begin(), got.end()) != want) {
    std::fprintf(stderr,
                 "sort_fuzzer: arrays differ (%d threads, %zu-byte "
                 "entries)\n",
                 threads, sizeof(Got));
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return -1;
  const int threads = 1 + (data[0] & 7);
  const int64_t n = static_cast<int64_t>(size - 1);
  if (data[0] & 16) {
    Check<int64_t, index40>(data + 1, n, threads);
  } else if (data[0] & 8) {
    Check<int64_t>(data + 1, n, threads);
  } else {
    Check<int32_t>(data + 1, n, threads);
  }
  return 0;
}
