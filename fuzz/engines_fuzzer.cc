// Differential engines: the plain engine (the prefix-doubling sort on 64-bit
// entries, every search on its own, one thread) and the fast one, set by the
// mode byte, must write the same record stream byte for byte for any old
// and new bytes. The fast engine runs with its searches ahead on several
// threads (for new files of 256 bytes or more) and, when asked, by reference
// or with the filter that lets the scan pass positions by from the first
// search on, so that every path shows on small inputs.
//
// Bits 6-7 of the mode also run the bounded engine with the fast options
// on windows of a part of the old file and chunks of half a window, with
// anchors every 4 bytes or so: its records may seek anywhere, and the
// patch engine must rebuild the new file from them.
//
// Input: byte 0 the mode (kEngines* bits; bits 4-5 choose 1, 2, 3 or 9
// threads), bytes 1-2 where the rest splits into the old and the new file,
// as for the round-trip target.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bsdiff/bounded.h"
#include "bsdiff/bsdiff.h"
#include "bsdiff/bspatch.h"
#include "bsdiff/scan_segments.h"
#include "fuzz/fuzz_common.h"

namespace {

using Bytes = std::vector<uint8_t>;

void* HeapMalloc(struct bsdiff_stream*, uint64_t size) {
  return std::malloc(size > 0 ? size : 1);
}
void HeapFree(struct bsdiff_stream*, void* p) { std::free(p); }

int32_t Append(struct bsdiff_stream* stream, const void* buffer, int32_t size) {
  auto* out = static_cast<Bytes*>(stream->opaque);
  const auto* b = static_cast<const uint8_t*>(buffer);
  out->insert(out->end(), b, b + size);
  return 0;
}

Bytes Run(const Bytes& old_file, const Bytes& new_file,
          const bsdiff_options& options) {
  Bytes out;
  bsdiff_stream stream{&out, HeapMalloc, HeapFree, Append};
  if (bsdiff_with_options(
          old_file.data(), static_cast<int64_t>(old_file.size()),
          new_file.data(), static_cast<int64_t>(new_file.size()), &stream,
          &options) != 0) {
    std::fprintf(stderr, "engines_fuzzer: bsdiff failed\n");
    std::abort();
  }
  return out;
}

struct Records {
  const Bytes* bytes;
  size_t pos;
};

int32_t ReadRecords(const struct bspatch_stream* stream, void* buffer,
                    int32_t length) {
  auto* r = static_cast<Records*>(stream->opaque);
  if (r->bytes->size() - r->pos < static_cast<size_t>(length)) return -1;
  if (length > 0) std::memcpy(buffer, r->bytes->data() + r->pos, length);
  r->pos += static_cast<size_t>(length);
  return 0;
}

// A file the bounded engine reads in pieces, from memory.
int32_t ReadPiece(const struct bsdiff_source* source, int64_t offset,
                  uint8_t* buffer, int64_t length) {
  const auto* file = static_cast<const Bytes*>(source->opaque);
  if (offset < 0 || length < 1 ||
      offset + length > static_cast<int64_t>(file->size())) {
    std::fprintf(stderr, "engines_fuzzer: a read past the file\n");
    std::abort();
  }
  std::memcpy(buffer, file->data() + offset, static_cast<size_t>(length));
  return 0;
}

// The bounded engine on windows of oldsize / `parts` bytes (at least one)
// rebuilds the new file, and on the files read in pieces (on one thread)
// writes the same records.
void CheckBounded(const Bytes& old_file, const Bytes& new_file,
                  const bsdiff_options& options, int parts) {
  const auto oldsize = static_cast<int64_t>(old_file.size());
  const auto newsize = static_cast<int64_t>(new_file.size());
  bounded_layout layout;
  layout.window = std::max<int64_t>(oldsize / parts, 1);
  layout.chunk = std::max<int64_t>(layout.window / 2, 1);
  layout.anchor_shift = 2;
  layout.table_entries = 2;
  while (layout.table_entries < 2 * (old_file.size() >> 2) + 2) {
    layout.table_entries <<= 1;
  }
  layout.hits = 4 * (static_cast<uint64_t>(layout.chunk) >> 2) + 64;
  layout.peak = 0;
  Bytes records;
  bsdiff_stream stream{&records, HeapMalloc, HeapFree, Append};
  if (bsdiff_bounded_layout(old_file.data(), oldsize, new_file.data(), newsize,
                            &stream, &options, &layout) != 0) {
    std::fprintf(stderr, "engines_fuzzer: the bounded engine failed\n");
    std::abort();
  }
  Bytes read_records;
  bsdiff_stream read_stream{&read_records, HeapMalloc, HeapFree, Append};
  const bsdiff_source o{nullptr, oldsize, ReadPiece,
                        const_cast<Bytes*>(&old_file)};
  const bsdiff_source n{nullptr, newsize, ReadPiece,
                        const_cast<Bytes*>(&new_file)};
  // On one thread: the records are the same on any number, and a run that
  // starts no thread per window keeps the input fast.
  bsdiff_options one = options;
  one.threads = 1;
  if (bsdiff_bounded_read_layout(&o, &n, &read_stream, &one, &layout) != 0 ||
      read_records != records) {
    std::fprintf(stderr, "engines_fuzzer: the files read in pieces differ\n");
    std::abort();
  }
  Records in{&records, 0};
  bspatch_stream patch{&in, ReadRecords};
  Bytes rebuilt(new_file.size());
  if (bspatch(old_file.data(), oldsize, rebuilt.data(), newsize, &patch) != 0 ||
      rebuilt != new_file) {
    std::fprintf(stderr,
                 "engines_fuzzer: the bounded records do not rebuild\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < vorn::fuzz::kRoundTripHeader) return -1;
  const uint8_t mode = data[0];
  const size_t rest = size - vorn::fuzz::kRoundTripHeader;
  const size_t split = (size_t{data[1]} << 8 | data[2]) % (rest + 1);
  const uint8_t* files = data + vorn::fuzz::kRoundTripHeader;
  const Bytes old_file(files, files + split);
  const Bytes new_file(files + split, files + rest);

  bsdiff_options plain;
  bsdiff_default_options(&plain);
  plain.plain_sort = 1;
  plain.plain_search = 1;
  plain.threads = 1;

  bsdiff_options fast;
  bsdiff_default_options(&fast);
  // One thread, the scan in segments on 2 and 3, the ring on the fewest it
  // runs on.
  static const int kThreads[4] = {1, 2, 3, kMaxSegmentThreads + 1};
  fast.threads = kThreads[(mode >> 4) & 3];
  if (mode & vorn::fuzz::kEnginesByReference) fast.index_ratio = kBsdiffAtOnce;
  if (mode & vorn::fuzz::kEnginesWide) {
    fast.narrow_limit = 0;
    if (!(mode & vorn::fuzz::kEnginesByReference)) fast.packed_limit = 0;
  }
  if (mode & vorn::fuzz::kEnginesFallback) fast.fail_fast_sort = 1;
  if (mode & vorn::fuzz::kEnginesPassing) fast.grams_after = kBsdiffAtOnce;

  if (Run(old_file, new_file, plain) != Run(old_file, new_file, fast)) {
    std::fprintf(stderr, "engines_fuzzer: the fast engine wrote other bytes\n");
    std::abort();
  }
  static const int kParts[4] = {0, 2, 4, 16};
  const int parts = kParts[(mode >> vorn::fuzz::kEnginesBoundedShift) & 3];
  if (parts != 0) CheckBounded(old_file, new_file, fast, parts);
  return 0;
}
