// Patch application on arbitrary patch files, through the driver vornmend
// uses, against a fixed old file. Besides the sanitizers' checks, every run
// is held to what the driver promises, and a successful one is compared with
// an independent, deliberately plain application of the records straight on
// libbz2, byte by byte over the old file.
#include <bzlib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "internal/base/stream.h"
#include "patch/patch.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char kMagic[] = "QUORLEN/BSDIFF43";

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "patch_fuzzer: %s\n", what);
  std::abort();
}

// Decompresses a bzip2 stream on demand.
class Body {
 public:
  Body(const uint8_t* data, size_t size) {
    std::memset(&strm_, 0, sizeof strm_);
    ok_ = BZ2_bzDecompressInit(&strm_, 0, 0) == BZ_OK;
    strm_.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
    strm_.avail_in = static_cast<unsigned>(size);
  }
  ~Body() { BZ2_bzDecompressEnd(&strm_); }

  // Fills `n` bytes at `dst`; false when the stream ends first or is bad.
  bool Get(uint8_t* dst, uint64_t n) {
    while (n > 0) {
      if (!ok_ || ended_) return false;
      unsigned chunk = n > (1u << 30) ? (1u << 30) : static_cast<unsigned>(n);
      strm_.next_out = reinterpret_cast<char*>(dst);
      strm_.avail_out = chunk;
      int rc = BZ2_bzDecompress(&strm_);
      unsigned got = chunk - strm_.avail_out;
      if (rc == BZ_STREAM_END)
        ended_ = true;
      else if (rc != BZ_OK || got == 0)
        ok_ = false;
      dst += got;
      n -= got;
    }
    return true;
  }

  // True when the rest of the stream decompresses cleanly to its end.
  bool DrainsToEnd() {
    uint8_t scratch[4096];
    while (ok_ && !ended_) {
      strm_.next_out = reinterpret_cast<char*>(scratch);
      strm_.avail_out = sizeof scratch;
      int rc = BZ2_bzDecompress(&strm_);
      if (rc == BZ_STREAM_END)
        ended_ = true;
      else if (rc != BZ_OK || strm_.avail_out == sizeof scratch)
        ok_ = false;
    }
    return ok_;
  }

 private:
  bz_stream strm_;
  bool ok_ = false;
  bool ended_ = false;
};

int64_t RecordInt(const uint8_t* b) {
  uint64_t mag = 0;
  for (int i = 0; i < 8; i++) mag |= uint64_t{b[i]} << (8 * i);
  bool negative = (mag >> 63) != 0;
  mag &= ~(uint64_t{1} << 63);
  return negative ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
}

// The records applied in the plainest way; true and the new file in *out when
// the records fill it and the stream ends cleanly.
bool Reference(const Bytes& old, const uint8_t* body, size_t size,
               uint64_t new_len, Bytes* out) {
  out->assign(new_len, 0);
  if (new_len == 0) return true;
  Body records(body, size);
  uint64_t newpos = 0;
  uint64_t oldpos = 0;  // wraps like a two's complement offset
  while (newpos < new_len) {
    uint8_t ctrl_bytes[24];
    if (!records.Get(ctrl_bytes, 24)) return false;
    int64_t add = RecordInt(ctrl_bytes);
    int64_t copy = RecordInt(ctrl_bytes + 8);
    int64_t seek = RecordInt(ctrl_bytes + 16);
    if (add < 0 || static_cast<uint64_t>(add) > new_len - newpos) return false;
    if (!records.Get(out->data() + newpos, static_cast<uint64_t>(add))) {
      return false;
    }
    for (int64_t i = 0; i < add; i++) {
      int64_t at = static_cast<int64_t>(oldpos + static_cast<uint64_t>(i));
      if (at >= 0 && at < static_cast<int64_t>(old.size())) {
        (*out)[newpos] += old[static_cast<size_t>(at)];
      }
      newpos++;
    }
    oldpos += static_cast<uint64_t>(add);
    if (copy < 0 || static_cast<uint64_t>(copy) > new_len - newpos) {
      return false;
    }
    if (!records.Get(out->data() + newpos, static_cast<uint64_t>(copy))) {
      return false;
    }
    newpos += static_cast<uint64_t>(copy);
    oldpos += static_cast<uint64_t>(seek);
  }
  return records.DrainsToEnd();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Bytes old = vorn::fuzz::PatchTargetOld();

  bool header_ok = size >= 24 && std::memcmp(data, kMagic, 16) == 0;
  uint64_t new_len = 0;
  if (header_ok) {
    for (int i = 16; i < 24; i++) new_len = new_len << 8 | data[i];
    if (new_len > vorn::fuzz::kMaxPatchNewLength) return -1;
  }

  vorn::MemoryReader old_reader(old);
  vorn::MemoryReader patch_reader(std::span<const uint8_t>(data, size));
  vorn::MemoryWriter new_writer;
  vorn::Status s = vorn::patch::Patch(old_reader, new_writer, patch_reader);

  if (s && s.message().empty()) Fail("an error without a message");
  if (!header_ok) {
    if (!s) Fail("a patch without a header was accepted");
    if (!new_writer.data().empty()) Fail("wrote after a header error");
    return 0;
  }
  // Past the header the whole buffer is written, whatever the records did.
  if (new_writer.data().size() != new_len)
    Fail("wrote a buffer of the wrong length");

  Bytes expected;
  bool reference_ok = Reference(old, data + 24, size - 24, new_len, &expected);
  if (!s && !reference_ok) Fail("accepted a patch the reference rejects");
  if (s && reference_ok) Fail("rejected a patch the reference accepts");
  if (!s && new_writer.data() != expected) Fail("rebuilt the wrong bytes");
  return 0;
}
