// The entry points of the difference engine and their options: the suffix
// array of the old bytes first (suffix_sort.h), then the scan that writes the
// records (scan.h).
#include "bsdiff/bsdiff.h"

#include <cstdint>

#include "bsdiff/index40.h"
#include "bsdiff/processors.h"
#include "bsdiff/scan.h"
#include "bsdiff/suffix_sort.h"

namespace {

// The lcp index is built once the searches have compared this many bytes
// per byte the scan has moved (and a MiB besides).
constexpr int64_t kIndexRatio = 256;

// Old files shorter than this get a suffix array of 32-bit entries: every
// position, the empty suffix's included, then fits in 31 bits.
constexpr int64_t kNarrowLimit = int64_t{1} << 31;

// The scan over req.I, of req.entry_bytes bytes an entry.
int32_t write_records_over(const struct bsdiff_request& req) {
  if (req.entry_bytes == 4) {
    return write_records(req, static_cast<const int32_t*>(req.I));
  }
  if (req.entry_bytes == 5) {
    return write_records(req, static_cast<const index40*>(req.I));
  }
  return write_records(req, static_cast<const int64_t*>(req.I));
}

// Sorts the old suffixes into req->I and writes the records.
int32_t bsdiff_internal(struct bsdiff_request* req,
                        const struct bsdiff_options* options) {
  if (report_progress(*req, bsdiff_stage_sorting, 0, req->oldsize)) return -1;
  if (build_suffix_array(req->old, req->oldsize,
                         options->plain_sort || options->fail_fast_sort,
                         req->threads, req->stream, &req->I, &req->entry_bytes,
                         req->progress, req->progress_opaque) != 0) {
    return -1;
  }
  if (report_progress(*req, bsdiff_stage_sorting, req->oldsize, req->oldsize)) {
    return -1;
  }
  return write_records_over(*req);
}

}  // namespace

int bsdiff_entry_bytes(int64_t oldsize, const struct bsdiff_options* options) {
  if (options->plain_sort) return 8;
  const int64_t narrow = options->narrow_limit < kNarrowLimit
                             ? options->narrow_limit
                             : kNarrowLimit;
  if (oldsize < narrow) return 4;
  const int64_t packed = options->packed_limit < kIndex40Limit
                             ? options->packed_limit
                             : kIndex40Limit;
  return oldsize < packed ? 5 : 8;
}

void bsdiff_default_options(struct bsdiff_options* options) {
  options->narrow_limit = kNarrowLimit;
  options->packed_limit = kIndex40Limit;
  options->plain_sort = 0;
  options->fail_fast_sort = 0;
  options->threads = 0;
  options->index_ratio = kBsdiffDefault;
  options->plain_search = 0;
  options->grams_after = kBsdiffDefault;
  options->progress = nullptr;
  options->progress_opaque = nullptr;
}

int32_t bsdiff(const uint8_t* old, int64_t oldsize, const uint8_t* new_bytes,
               int64_t newsize, struct bsdiff_stream* stream) {
  struct bsdiff_options options;
  bsdiff_default_options(&options);
  return bsdiff_with_options(old, oldsize, new_bytes, newsize, stream,
                             &options);
}

namespace {

// Fills what the request takes from the options; the array and the buffer
// are the caller's.
void set_up_request(const uint8_t* old, int64_t oldsize,
                    const uint8_t* new_bytes, int64_t newsize,
                    struct bsdiff_stream* stream,
                    const struct bsdiff_options* options,
                    struct bsdiff_request* req) {
  req->old = old;
  req->oldsize = oldsize;
  req->new_bytes = new_bytes;
  req->newsize = newsize;
  req->stream = stream;
  req->I = nullptr;
  req->entry_bytes = 8;
  req->buffer = nullptr;
  req->buffer_bytes = 0;
  req->threads =
      options->threads > 0 ? options->threads : available_processors();
  req->threads_asked = options->threads > 0;
  // Thresholds of the options: kBsdiffDefault, at once (negative) or a
  // count; of the request: kNever, 0 for at once, or a count.
  req->index_ratio = options->plain_search      ? kNever
                     : options->index_ratio > 0 ? options->index_ratio
                     : options->index_ratio == kBsdiffDefault ? kIndexRatio
                                                              : 0;
  req->zero_runs = !options->plain_search;
  req->grams_after = options->plain_search      ? kNever
                     : options->grams_after > 0 ? options->grams_after
                     : options->grams_after == kBsdiffDefault
                         ? oldsize / 16 + 4096
                         : 0;
  // Where the scan searches alone, every search the filter spares is time
  // on the scan's own thread, and a position it passes by needs nothing
  // counted: the filter pays sooner.
  req->grams_after_alone =
      options->grams_after == kBsdiffDefault && !options->plain_search
          ? oldsize / 256 + 4096
          : req->grams_after;
  req->progress = options->progress;
  req->progress_opaque = options->progress_opaque;
}

}  // namespace

int32_t bsdiff_with_options(const uint8_t* old, int64_t oldsize,
                            const uint8_t* new_bytes, int64_t newsize,
                            struct bsdiff_stream* stream,
                            const struct bsdiff_options* options) {
  const int entry = bsdiff_entry_bytes(oldsize, options);
  void* I = stream->malloc(stream, static_cast<uint64_t>(oldsize + 1) *
                                       static_cast<uint64_t>(entry));
  if (I == nullptr) return -1;
  const int64_t room = diff_buffer_bytes(newsize);
  uint8_t* buffer = static_cast<uint8_t*>(
      stream->malloc(stream, static_cast<uint64_t>(room)));
  if (buffer == nullptr) {
    stream->free(stream, I);
    return -1;
  }

  struct bsdiff_request req;
  set_up_request(old, oldsize, new_bytes, newsize, stream, options, &req);
  req.I = I;
  req.entry_bytes = entry;
  req.buffer = buffer;
  req.buffer_bytes = room;
  const int32_t result = bsdiff_internal(&req, options);

  stream->free(stream, buffer);
  if (req.I != nullptr) stream->free(stream, req.I);
  return result;
}

int32_t bsdiff_sort(const uint8_t* old, int64_t oldsize,
                    struct bsdiff_stream* stream,
                    const struct bsdiff_options* options,
                    struct bsdiff_sorted* sorted) {
  sorted->I = nullptr;
  sorted->entry_bytes = 8;
  const int entry = bsdiff_entry_bytes(oldsize, options);
  void* I = stream->malloc(stream, static_cast<uint64_t>(oldsize + 1) *
                                       static_cast<uint64_t>(entry));
  if (I == nullptr) return -1;
  struct bsdiff_request req;
  set_up_request(old, oldsize, nullptr, 0, stream, options, &req);
  req.I = I;
  req.entry_bytes = entry;
  if (report_progress(req, bsdiff_stage_sorting, 0, oldsize) ||
      build_suffix_array(old, oldsize,
                         options->plain_sort || options->fail_fast_sort,
                         req.threads, stream, &req.I, &req.entry_bytes,
                         req.progress, req.progress_opaque) != 0 ||
      report_progress(req, bsdiff_stage_sorting, oldsize, oldsize)) {
    if (req.I != nullptr) stream->free(stream, req.I);
    return -1;
  }
  sorted->I = req.I;
  sorted->entry_bytes = req.entry_bytes;
  return 0;
}

int32_t bsdiff_with_sorted(const uint8_t* old, int64_t oldsize,
                           const struct bsdiff_sorted* sorted,
                           const uint8_t* new_bytes, int64_t newsize,
                           struct bsdiff_stream* stream,
                           const struct bsdiff_options* options) {
  const int64_t room = diff_buffer_bytes(newsize);
  uint8_t* buffer = static_cast<uint8_t*>(
      stream->malloc(stream, static_cast<uint64_t>(room)));
  if (buffer == nullptr) return -1;
  struct bsdiff_request req;
  set_up_request(old, oldsize, new_bytes, newsize, stream, options, &req);
  req.I = sorted->I;
  req.entry_bytes = sorted->entry_bytes;
  req.buffer = buffer;
  req.buffer_bytes = room;
  const int32_t result = write_records_over(req);
  stream->free(stream, buffer);
  return result;
}

void bsdiff_sorted_free(struct bsdiff_stream* stream,
                        struct bsdiff_sorted* sorted) {
  if (sorted->I != nullptr) stream->free(stream, sorted->I);
  sorted->I = nullptr;
}
