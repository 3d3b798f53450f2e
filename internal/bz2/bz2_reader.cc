/*
 * Pulls a bzip2 stream through libbz2: the first non-empty read starts the decoder, and each read
 * then alternates decoding into the caller's buffer with refilling one input chunk. Input not yet
 * consumed stays in strm_ between calls. Once error_ or finished_ is set, later reads return
 * without touching the decoder or the source.
 */
#include "internal/bz2/bz2_reader.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

namespace vorn::bz2 {

namespace {

Status DecompressError(int code) {
  switch (code) {
    case BZ_DATA_ERROR_MAGIC:
      return Status::Corruption("bzip2: not a bzip2 stream (bad magic)");
    case BZ_DATA_ERROR:
      return Status::Corruption("bzip2: compressed data is damaged");
    case BZ_MEM_ERROR:
      return Status::OutOfMemory("bzip2: out of memory");
    default:
      return Status::Corruption("bzip2: decompression failed with code " +
                                std::to_string(code));
  }
}

}  // namespace

Bz2Reader::Bz2Reader(Reader& source) : source_(source) {
  // Null allocator hooks make libbz2 use malloc and free.
  std::memset(&strm_, 0, sizeof strm_);
}

Bz2Reader::~Bz2Reader() {
  if (started_) BZ2_bzDecompressEnd(&strm_);
}

Status Bz2Reader::Read(std::span<uint8_t> dst, size_t* n) {
  *n = 0;
  if (error_) return error_;
  if (dst.empty()) return Status();
  if (finished_) return ErrEOF;
  if (!started_) {
    int rc = BZ2_bzDecompressInit(&strm_, 0, 0);
    // started_ stays false here, so the destructor does not end a decoder that never began.
    if (rc != BZ_OK) return error_ = DecompressError(rc);
    started_ = true;
    in_.reset(new uint8_t[kChunk]);
  }

  // avail_out is an unsigned int, so a larger dst gets a short read.
  size_t want = std::min<size_t>(dst.size(), UINT_MAX);
  strm_.next_out = reinterpret_cast<char*>(dst.data());
  strm_.avail_out = static_cast<unsigned>(want);
  // The source is read only once libbz2 makes no progress on what it holds:
  // what it has decoded goes out first, so that a failing read loses none
  // of it.
  bool stalled = false;
  while (strm_.avail_out > 0) {
    if (stalled && !source_done_) {
      size_t got = 0;
      Status s = source_.Read(std::span<uint8_t>(in_.get(), kChunk), &got);
      if (s == ErrEOF) {
        source_done_ = true;
      } else if (s) {
        error_ = s;
        break;
      }
      // Runs at end of source too, so bytes delivered along with ErrEOF are still decoded.
      strm_.next_in = reinterpret_cast<char*>(in_.get());
      strm_.avail_in = static_cast<unsigned>(got);
    }
    unsigned out_before = strm_.avail_out;
    unsigned in_before = strm_.avail_in;
    int rc = BZ2_bzDecompress(&strm_);
    if (rc == BZ_STREAM_END) {
      finished_ = true;
      break;
    }
    if (rc != BZ_OK) {
      error_ = DecompressError(rc);
      break;
    }
    stalled = strm_.avail_in == 0 && strm_.avail_out == out_before;
    // Requiring in_before == 0 grants one more call after the last input is consumed; only a call
    // that began empty and produced nothing proves truncation.
    if (source_done_ && stalled && in_before == 0) {
      error_ = Status::Corruption(
          "bzip2: compressed data ends before the end of the stream");
      break;
    }
  }
  *n = want - strm_.avail_out;
  if (*n > 0) return Status();  // an error, if any, comes on the next call
  if (error_) return error_;
  return ErrEOF;
}

}  // namespace vorn::bz2
