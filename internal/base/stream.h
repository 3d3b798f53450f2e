// Byte-stream readers and writers, and the helpers every caller needs.
#ifndef INTERNAL_BASE_STREAM_H_
#define INTERNAL_BASE_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/status.h"

namespace vorn {

class Reader {
 public:
  virtual ~Reader() = default;

  // Reads up to dst.size() bytes into dst and sets *n to the count delivered.
  // At the end of input returns ErrEOF; a reader may deliver its last bytes
  // with it (the readers of this project deliver none with it). Any other
  // error is returned as it is. A call may deliver fewer
  // bytes than asked, or none, without error.
  virtual Status Read(std::span<uint8_t> dst, size_t* n) = 0;

  // The number of bytes the reader expects to deliver in all, or -1 when it
  // cannot tell. Only a hint for sizing buffers.
  virtual int64_t SizeHint() const { return -1; }

  // Whether ReadAt serves this reader: a file that can be read at any
  // offset, whose SizeHint is its size.
  virtual bool CanReadAt() const { return false; }
  // Reads up to dst.size() bytes from `offset` on, without moving where Read
  // goes on; ErrEOF at or past the end. Readers that cannot (CanReadAt false)
  // fail with an internal error.
  virtual Status ReadAt(uint64_t offset, std::span<uint8_t> dst, size_t* n);
};

class Writer {
 public:
  virtual ~Writer() = default;

  // Writes src and sets *n to the count written. No error means all of it.
  virtual Status Write(std::span<const uint8_t> src, size_t* n) = 0;

  // The most bytes the output could take, written from its start (a file
  // system's free space, its largest file, the process's file size limit);
  // UINT64_MAX when it cannot tell (a pipe, a device, memory).
  virtual uint64_t Room() const { return UINT64_MAX; }
};

// Reads `r` to its end into *out (replacing its contents). The end of input
// is success; any other error is returned.
Status ReadAll(Reader& r, std::vector<uint8_t>* out);

// Fills dst completely. Returns ErrEOF when the input ends before the first
// byte, ErrUnexpectedEOF when it ends part way, or the reader's error.
Status ReadFull(Reader& r, std::span<uint8_t> dst);

// A reader over bytes in memory; it does not copy them. Like a file, it
// reports the end of input only on a call that delivers nothing.
class MemoryReader : public Reader {
 public:
  explicit MemoryReader(std::span<const uint8_t> data) : data_(data) {}
  Status Read(std::span<uint8_t> dst, size_t* n) override;
  int64_t SizeHint() const override {
    return static_cast<int64_t>(data_.size());
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// A writer that appends to a byte vector.
class MemoryWriter : public Writer {
 public:
  Status Write(std::span<const uint8_t> src, size_t* n) override;
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
};

}  // namespace vorn

#endif  // INTERNAL_BASE_STREAM_H_
