#include "internal/base/stream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace vorn {

namespace {

// Resizes *out to `size` bytes; false, with *out emptied, when memory (or
// the vector's largest size) does not allow it.
bool Grow(std::vector<uint8_t>* out, size_t size) {
  try {
    out->resize(size);
    return true;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  std::vector<uint8_t>().swap(*out);
  return false;
}

Status TooLarge(const char* what, size_t size) {
  return Status::OutOfMemory(std::string("cannot hold an input of ") + what +
                             std::to_string(size) + " bytes in memory");
}

}  // namespace

Status Reader::ReadAt(uint64_t, std::span<uint8_t>, size_t* n) {
  *n = 0;
  return Status::Internal("this input cannot be read at an offset");
}

Status ReadAll(Reader& r, std::vector<uint8_t>* out) {
  out->clear();
  int64_t hint = r.SizeHint();
  // One byte past the hint, so that a reader that delivers exactly its hint
  // reaches the end of input without growing the buffer.
  size_t capacity = hint >= 0 ? static_cast<size_t>(hint) + 1 : 64 * 1024;
  if (!Grow(out, capacity)) {
    return TooLarge("", hint >= 0 ? static_cast<size_t>(hint) : capacity);
  }
  size_t used = 0;
  for (;;) {
    if (used == out->size() && !Grow(out, out->size() * 2)) {
      return TooLarge("more than ", used);
    }
    size_t n = 0;
    Status s = r.Read(std::span<uint8_t>(*out).subspan(used), &n);
    used += n;
    if (s == ErrEOF) break;
    if (s) {
      out->clear();
      return s;
    }
  }
  out->resize(used);
  return Status();
}

Status ReadFull(Reader& r, std::span<uint8_t> dst) {
  size_t done = 0;
  while (done < dst.size()) {
    size_t n = 0;
    Status s = r.Read(dst.subspan(done), &n);
    done += n;
    if (done == dst.size()) return Status();
    if (s == ErrEOF) return done == 0 ? ErrEOF : ErrUnexpectedEOF;
    if (s) return s;
  }
  return Status();
}

Status MemoryReader::Read(std::span<uint8_t> dst, size_t* n) {
  size_t count = std::min(dst.size(), data_.size() - pos_);
  *n = count;
  if (count == 0 && !dst.empty()) return ErrEOF;
  if (count > 0) std::memcpy(dst.data(), data_.data() + pos_, count);
  pos_ += count;
  return Status();
}

Status MemoryWriter::Write(std::span<const uint8_t> src, size_t* n) {
  data_.insert(data_.end(), src.begin(), src.end());
  *n = src.size();
  return Status();
}

}  // namespace vorn
