// The exact engine's need, piece by piece as bsdiff_with_options takes it.
#include "bsdiff/memory_need.h"

#include <cstdint>

#include "bsdiff/gram_filter.h"
#include "bsdiff/lcp_index.h"
#include "bsdiff/lookahead.h"
#include "bsdiff/parallel_sort.h"
#include "bsdiff/processors.h"
#include "bsdiff/scan.h"
#include "bsdiff/scan_segments.h"
#include "bsdiff/search_batch.h"
#include "bsdiff/suffix_sort.h"

namespace {

// libdivsufsort's own working area, per entry width.
constexpr uint64_t kLibraryArea32 = uint64_t{256} << 10;
constexpr uint64_t kLibraryArea64 = uint64_t{512} << 10;

uint64_t max_of(uint64_t a, uint64_t b) { return a > b ? a : b; }

}  // namespace

void bsdiff_memory_need(int64_t oldsize, int64_t newsize,
                        const struct bsdiff_options* options,
                        struct bsdiff_need* need) {
  const int entry = bsdiff_entry_bytes(oldsize, options);
  const bool narrow = entry == 4;
  const uint64_t entries = static_cast<uint64_t>(oldsize + 1);
  const uint64_t array = entries * entry;
  const uint64_t buffer = static_cast<uint64_t>(diff_buffer_bytes(newsize));
  const int threads =
      options->threads > 0 ? options->threads : available_processors();

  uint64_t sort = array + buffer;
  need->heap = 0;
  if (options->plain_sort || options->fail_fast_sort) {
    // The narrow array, if any, is given back before the wide one is taken.
    sort = entries * 8 + buffer + entries * 8;
  } else {
    const int sorters = suffix_sort_threads(oldsize, threads, entry);
    if (sorters > 0) sort += parallel_sort_area(oldsize, sorters, entry);
    // Where the parallel sort does not run, or gives way; for 5-byte
    // entries, where it sorts the names by libdivsufsort's 64-bit sort.
    need->heap = narrow ? kLibraryArea32 : kLibraryArea64;
  }
  const uint64_t scan_array =
      options->plain_sort || options->fail_fast_sort ? entries * 8 : array;
  const bool asked = options->threads > 0;
  const int64_t min_parallel = lookahead_min_parallel(asked);
  // The scan in segments, or one with the ring.
  const uint64_t apart =
      scan_in_segments(newsize, threads, asked)
          ? scan_segments_bytes(newsize, threads, asked)
          : lookahead_ring_bytes(threads, min_parallel, newsize);
  need->scan = scan_array + buffer + top_deep_bytes(oldsize) +
               top_starts_bytes(oldsize) + apart +
               lookahead_memo_bytes(min_parallel, newsize);
  need->sort = sort;
  need->peak = max_of(sort, need->scan);
  need->lcp_index = 0;
  need->gram_filter = 0;
  if (!options->plain_search) {
    if (scan_array == array && narrow) {
      const struct lcp_index_blocks b = lcp_index_sizes(oldsize);
      need->lcp_index = b.rank + b.lcp + b.tables;
    }
    need->gram_filter = gram_filter_bytes(oldsize);
  }
}
