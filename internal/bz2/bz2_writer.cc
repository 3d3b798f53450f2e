/*
 * Feeds the caller's bytes through libbz2 and passes the compressed output on to a sink. Write
 * starts the compressor at the first non-empty input and Close finishes it; both run the loop in
 * Pump, which reuses one output buffer. A failure is kept in error_, which later calls return.
 */
#include "internal/bz2/bz2_writer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

namespace vorn::bz2 {

namespace {

constexpr size_t kOutSize = 256 * 1024;

}  // namespace

Status CompressError(int code) {
  if (code == BZ_MEM_ERROR) return Status::OutOfMemory("bzip2: out of memory");
  return Status::Internal("bzip2: compression failed with code " +
                          std::to_string(code));
}

Bz2Writer::Bz2Writer(Writer& sink, int level) : sink_(sink), level_(level) {
  std::memset(&strm_, 0, sizeof strm_);
}

Bz2Writer::~Bz2Writer() {
  // Still set if Close was not called, or returned early on a stored error.
  if (started_) BZ2_bzCompressEnd(&strm_);
}

Status Bz2Writer::Write(std::span<const uint8_t> src, size_t* n) {
  *n = 0;
  if (error_) return error_;
  if (closed_) return Status::Internal("bzip2: write after close");
  // Must not start the compressor: Close takes started_ being false to mean that no input came.
  if (src.empty()) return Status();
  if (!started_) {
    int rc = BZ2_bzCompressInit(&strm_, level_, 0, 0);
    if (rc != BZ_OK) return error_ = CompressError(rc);
    started_ = true;
    out_.reset(new uint8_t[kOutSize]);
  }
  size_t done = 0;
  while (done < src.size()) {
    // avail_in is an unsigned int, so longer input goes in over several rounds.
    size_t chunk = std::min<size_t>(src.size() - done, UINT_MAX);
    strm_.next_in =
        const_cast<char*>(reinterpret_cast<const char*>(src.data() + done));
    strm_.avail_in = static_cast<unsigned>(chunk);
    if (Status s = Pump(BZ_RUN)) return s;
    done += chunk;
  }
  *n = src.size();
  return Status();
}

Status Bz2Writer::Pump(int action) {
  for (;;) {
    strm_.next_out = reinterpret_cast<char*>(out_.get());
    strm_.avail_out = static_cast<unsigned>(kOutSize);
    int rc = BZ2_bzCompress(&strm_, action);
    if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK && rc != BZ_STREAM_END) {
      return error_ = CompressError(rc);
    }
    size_t produced = kOutSize - strm_.avail_out;
    if (produced > 0) {
      size_t written;
      Status s = sink_.Write(std::span(out_.get(), produced), &written);
      if (s) return error_ = s;
    }
    // Output that libbz2 still holds at this point comes out in a later call.
    if (action == BZ_RUN && strm_.avail_in == 0) return Status();
    if (action == BZ_FINISH && rc == BZ_STREAM_END) return Status();
  }
}

Status Bz2Writer::Close() {
  if (closed_) return error_;
  closed_ = true;
  if (error_) return error_;
  if (!started_) {
    size_t written;
    if (Status s = sink_.Write(kEmptyStream, &written)) error_ = s;
    return error_;
  }
  strm_.avail_in = 0;
  Status s = Pump(BZ_FINISH);
  BZ2_bzCompressEnd(&strm_);
  // Keeps the destructor from ending the compressor twice.
  started_ = false;
  return s;
}

}  // namespace vorn::bz2
