/*
 * Writes and reads the patch header, with the length's most significant byte first on both sides.
 * The reader checks the magic before it touches the length.
 */
#include "internal/magic.h"

#include <cstring>

namespace vorn::internal {

const Status ErrInvalidMagic =
    Status::Make(Status::Code::kBadMagic, "Invalid magic");

Status WriteHeader(Writer& w, uint64_t size) {
  size_t n;
  Status s =
      w.Write(std::span(reinterpret_cast<const uint8_t*>(magicText.data()),
                        magicText.size()),
              &n);
  if (s) return s;
  uint8_t length[8];
  // The shifts run from 56 down to 0, so size 300 ends in the bytes 1 and 44.
  for (int i = 0; i < 8; i++)
    length[i] = static_cast<uint8_t>(size >> (56 - 8 * i));
  return w.Write(length, &n);
}

Status ReadHeader(Reader& r, uint64_t* size) {
  *size = 0;
  uint8_t magic[16] = {};
  size_t n = 0;
  Status s = r.Read(magic, &n);
  if (s) return s;
  // A short first read is refused, not continued.
  if (n < sizeof magic ||
      std::memcmp(magic, magicText.data(), sizeof magic) != 0) {
    return ErrInvalidMagic;
  }
  uint8_t length[8];
  s = ReadFull(r, length);
  if (s) return s;
  uint64_t value = 0;
  for (uint8_t b : length) value = (value << 8) | b;
  *size = value;
  return Status();
}

}  // namespace vorn::internal
