// The fast suffix sorts, the parallel one and libdivsufsort called, and the
// choice between them and the plain sort.
#include "bsdiff/suffix_sort.h"

#include <cstdint>

#include "bsdiff/index40.h"
#include "bsdiff/library_sort.h"
#include "bsdiff/parallel_sort.h"
#include "bsdiff/processors.h"
#include "bsdiff/qsufsort.h"

namespace {

// The parallel sort's threads at most for 5-byte entries, as for the others.
constexpr int kPackedSortThreads = 16;

// The parallel sort's allocator: the stream's, with the stream as context.
void* stream_malloc(void* opaque, uint64_t size) {
  auto* stream = static_cast<struct bsdiff_stream*>(opaque);
  return stream->malloc(stream, size);
}

void stream_free(void* opaque, void* ptr) {
  auto* stream = static_cast<struct bsdiff_stream*>(opaque);
  stream->free(stream, ptr);
}

// The sort of its own runs first where it beats libdivsufsort (old files of
// 4 MiB or more, two threads or more); when it gives way or fails,
// libdivsufsort sorts into the same array on the calling thread. 5-byte
// entries are sorted by the sort of its own alone, never giving way, on
// however many threads: libdivsufsort has none of that width, and its
// 64-bit array would take 8 bytes per old byte where these take 5. `stream`
// lends the parallel sort its working area, or the C heap does when null.
// Returns 2, the array undefined, when `progress` stopped the parallel sort,
// and -1 when the sort failed.
template <typename Index>
int32_t fast_sort(const uint8_t* old, int64_t oldsize, Index* I, int threads,
                  struct bsdiff_stream* stream,
                  int32_t (*progress)(void*, int32_t, int64_t, int64_t),
                  void* progress_opaque) {
  if (threads <= 0) threads = available_processors();
  constexpr bool packed = sizeof(Index) == sizeof(index40);
  const int sorters =
      suffix_sort_threads(oldsize, threads, static_cast<int>(sizeof(Index)));
  if (sorters > 0) {
    const struct parallel_sort_options options = {
        sorters,
        stream != nullptr ? stream_malloc : nullptr,
        stream != nullptr ? stream_free : nullptr,
        packed ? 1 : 0,
        progress,
        progress_opaque,
        stream};
    const int32_t sorted = parallel_suffix_sort(old, oldsize, I, &options);
    if (sorted == 0 || sorted == 2) return sorted;
  }
  if constexpr (packed) {
    return -1;  // no libdivsufsort for 5-byte entries
  } else {
    I[0] = static_cast<Index>(oldsize);
    if (oldsize == 0) return 0;
    // The empty suffix is slot 0; the library sorts the others after it.
    return library_sort(old, I + 1, oldsize);
  }
}

}  // namespace

int32_t suffix_sort(const uint8_t* old, int64_t oldsize, int32_t* I,
                    int threads) {
  if (oldsize < 0 || oldsize > INT32_MAX) return -1;
  return fast_sort(old, oldsize, I, threads, nullptr, nullptr, nullptr);
}

int32_t suffix_sort(const uint8_t* old, int64_t oldsize, int64_t* I,
                    int threads) {
  if (oldsize < 0) return -1;
  return fast_sort(old, oldsize, I, threads, nullptr, nullptr, nullptr);
}

int32_t suffix_sort(const uint8_t* old, int64_t oldsize, index40* I,
                    int threads) {
  if (oldsize < 0 || oldsize >= kIndex40Limit) return -1;
  return fast_sort(old, oldsize, I, threads, nullptr, nullptr, nullptr);
}

int suffix_sort_threads(int64_t oldsize, int threads, int entry_bytes) {
  if (entry_bytes != static_cast<int>(sizeof(index40))) {
    return parallel_sort_threads(oldsize, threads, entry_bytes);
  }
  if (threads <= 0) threads = available_processors();
  return threads < kPackedSortThreads ? threads : kPackedSortThreads;
}

namespace {

// The plain sort into the 64-bit entries of I, with the rank array it needs.
int32_t plain_sort(const uint8_t* old, int64_t oldsize, int64_t* I,
                   struct bsdiff_stream* stream) {
  int64_t* V = static_cast<int64_t*>(stream->malloc(
      stream, static_cast<uint64_t>(oldsize + 1) * sizeof(int64_t)));
  if (V == nullptr) return -1;
  qsufsort(I, V, old, oldsize);
  stream->free(stream, V);
  return 0;
}

}  // namespace

int32_t build_suffix_array(const uint8_t* old, int64_t oldsize, bool plain,
                           int threads, struct bsdiff_stream* stream, void** I,
                           int* entry_bytes,
                           int32_t (*progress)(void*, int32_t, int64_t,
                                               int64_t),
                           void* progress_opaque) {
  if (!plain) {
    int32_t sorted;
    if (*entry_bytes == 4) {
      sorted = fast_sort(old, oldsize, static_cast<int32_t*>(*I), threads,
                         stream, progress, progress_opaque);
    } else if (*entry_bytes == 5) {
      sorted = fast_sort(old, oldsize, static_cast<index40*>(*I), threads,
                         stream, progress, progress_opaque);
    } else {
      sorted = fast_sort(old, oldsize, static_cast<int64_t*>(*I), threads,
                         stream, progress, progress_opaque);
    }
    if (sorted == 0) return 0;
    if (sorted == 2) return -1;  // stopped: no other sort takes over
  }
  // The plain sort works on 64-bit entries only.
  if (*entry_bytes != 8) {
    stream->free(stream, *I);
    *entry_bytes = 8;
    *I = stream->malloc(stream,
                        static_cast<uint64_t>(oldsize + 1) * sizeof(int64_t));
    if (*I == nullptr) return -1;
  }
  return plain_sort(old, oldsize, static_cast<int64_t*>(*I), stream);
}
