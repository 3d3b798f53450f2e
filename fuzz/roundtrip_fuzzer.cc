// Differential round trip: the input is split into an old and a new file,
// the difference engine writes the records, the patch engine applies them,
// and the new file must come back byte for byte. The engine's allocator and
// stream are watched: every block it takes is given back, and an injected
// allocation or write failure gives -1 without a leak. With a mode bit the
// whole drivers run too (header, bzip2 and all).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bsdiff/bsdiff.h"
#include "bsdiff/bspatch.h"
#include "diff/diff.h"
#include "fuzz/fuzz_common.h"
#include "internal/base/stream.h"
#include "patch/patch.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "roundtrip_fuzzer: %s\n", what);
  std::abort();
}

// What the engine's stream record points at.
struct Sink {
  Bytes records;
  int mallocs = 0;
  int outstanding = 0;
  int fail_malloc = -1;  // index of the malloc call that fails, or -1
  int writes = 0;
  int fail_write = -1;  // index of the write call that fails, or -1
};

void* SinkMalloc(struct bsdiff_stream* stream, uint64_t size) {
  Sink* sink = static_cast<Sink*>(stream->opaque);
  if (sink->mallocs++ == sink->fail_malloc) return nullptr;
  void* p = std::malloc(size > 0 ? size : 1);
  if (p != nullptr) sink->outstanding++;
  return p;
}

void SinkFree(struct bsdiff_stream* stream, void* p) {
  if (p == nullptr) return;
  static_cast<Sink*>(stream->opaque)->outstanding--;
  std::free(p);
}

int32_t SinkWrite(struct bsdiff_stream* stream, const void* buffer,
                  int32_t size) {
  Sink* sink = static_cast<Sink*>(stream->opaque);
  if (size <= 0) Fail("a write of no bytes");
  if (sink->writes++ == sink->fail_write) return -1;
  const uint8_t* b = static_cast<const uint8_t*>(buffer);
  sink->records.insert(sink->records.end(), b, b + size);
  return 0;
}

struct Source {
  const Bytes* records;
  size_t pos = 0;
};

int32_t SourceRead(const struct bspatch_stream* stream, void* buffer,
                   int32_t length) {
  Source* src = static_cast<Source*>(stream->opaque);
  if (length < 0) Fail("a read of a negative count");
  size_t n = static_cast<size_t>(length);
  if (n > src->records->size() - src->pos) return -1;
  if (n > 0) std::memcpy(buffer, src->records->data() + src->pos, n);
  src->pos += n;
  return 0;
}

void Drivers(const Bytes& old_file, const Bytes& new_file) {
  vorn::MemoryReader old_reader(old_file);
  vorn::MemoryReader new_reader(new_file);
  vorn::MemoryWriter patch;
  if (vorn::diff::Diff(old_reader, new_reader, patch)) Fail("Diff failed");

  vorn::MemoryReader old_again(old_file);
  vorn::MemoryReader patch_reader(patch.data());
  vorn::MemoryWriter rebuilt;
  if (vorn::patch::Patch(old_again, rebuilt, patch_reader))
    Fail("Patch failed");
  if (rebuilt.data() != new_file) Fail("the drivers rebuilt the wrong bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < vorn::fuzz::kRoundTripHeader) return -1;
  uint8_t mode = data[0];
  size_t rest = size - vorn::fuzz::kRoundTripHeader;
  size_t split = (size_t{data[1]} << 8 | data[2]) % (rest + 1);
  const uint8_t* files = data + vorn::fuzz::kRoundTripHeader;
  Bytes old_file(files, files + split);
  Bytes new_file(files + split, files + rest);

  Sink sink;
  int which = mode >> 4;
  if (mode & vorn::fuzz::kRoundTripFailAlloc) sink.fail_malloc = which;
  if (mode & vorn::fuzz::kRoundTripFailWrite) sink.fail_write = which;
  bsdiff_stream out{&sink, SinkMalloc, SinkFree, SinkWrite};
  int32_t rc =
      bsdiff(old_file.data(), static_cast<int64_t>(old_file.size()),
             new_file.data(), static_cast<int64_t>(new_file.size()), &out);
  if (sink.outstanding != 0) Fail("the engine kept memory it took");
  bool injected = sink.mallocs > sink.fail_malloc && sink.fail_malloc >= 0;
  injected =
      injected || (sink.writes > sink.fail_write && sink.fail_write >= 0);
  if (injected) {
    if (rc != -1) Fail("an injected failure did not give -1");
    if (sink.fail_malloc >= 0 && sink.mallocs > sink.fail_malloc + 1) {
      Fail("allocated on after a failed allocation");
    }
    if (sink.fail_write >= 0 && sink.writes > sink.fail_write + 1) {
      Fail("wrote on after a failed write");
    }
    return 0;
  }
  if (rc != 0) Fail("bsdiff failed");

  Bytes rebuilt(new_file.size(), 0xA5);
  Source src{&sink.records};
  bspatch_stream in{&src, SourceRead};
  if (bspatch(old_file.data(), static_cast<int64_t>(old_file.size()),
              rebuilt.data(), static_cast<int64_t>(rebuilt.size()), &in) != 0) {
    Fail("bspatch failed on the engine's own records");
  }
  if (rebuilt != new_file) Fail("bspatch rebuilt the wrong bytes");
  if (src.pos != sink.records.size()) Fail("records left after the last one");

  if (mode & vorn::fuzz::kRoundTripDrivers) Drivers(old_file, new_file);
  return 0;
}
