// Differential engines: the plain engine (the prefix-doubling sort on 64-bit
// entries, every search on its own, one thread) and the fast one, set by the
// mode byte, must write the same record stream byte for byte for any old
// and new bytes. The fast engine runs with its searches ahead on several
// threads (for new files of 256 bytes or more) and, when asked, by reference
// or with the filter that lets the scan pass positions by from the first
// search on, so that every path shows on small inputs.
//
// Input: byte 0 the mode (kEngines* bits; bits 4-5 choose 1, 2, 3 or 8
// threads), bytes 1-2 where the rest splits into the old and the new file,
// as for the round-trip target.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bsdiff/bsdiff.h"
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
  static const int kThreads[4] = {1, 2, 3, 8};
  fast.threads = kThreads[(mode >> 4) & 3];
  if (mode & vorn::fuzz::kEnginesByReference) fast.index_ratio = kBsdiffAtOnce;
  if (mode & vorn::fuzz::kEnginesWide) fast.narrow_limit = 0;
  if (mode & vorn::fuzz::kEnginesFallback) fast.fail_fast_sort = 1;
  if (mode & vorn::fuzz::kEnginesPassing) fast.grams_after = kBsdiffAtOnce;

  if (Run(old_file, new_file, plain) != Run(old_file, new_file, fast)) {
    std::fprintf(stderr, "engines_fuzzer: the fast engine wrote other bytes\n");
    std::abort();
  }
  return 0;
}
