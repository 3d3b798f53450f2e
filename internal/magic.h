// The 24-byte patch header: a 16-byte magic, then the new file's length as an
// unsigned 64-bit big-endian integer.
#ifndef INTERNAL_MAGIC_H_
#define INTERNAL_MAGIC_H_

#include <array>
#include <cstdint>
#include <string_view>

#include "internal/base/status.h"
#include "internal/base/stream.h"

namespace vorn::internal {

// The first 16 bytes of every patch file, without terminator.
inline constexpr std::string_view magicText = "QUORLEN/BSDIFF43";

// Byte order of the new-length field.
enum class ByteOrder { kBigEndian };
inline constexpr ByteOrder sizeEncoding = ByteOrder::kBigEndian;

// Returned by ReadHeader when the file does not start with magicText.
// Text "Invalid magic".
extern const Status ErrInvalidMagic;

// Writes the magic with one write call and, if that succeeds, the 8 bytes of
// `size` with a second one. Returns the first error.
Status WriteHeader(Writer& w, uint64_t size);

// Reads the header from the start of a patch file and stores the new length
// in *size (0 on error). The magic must come from a single read call; the
// length may take several. On success `r` stands at the first body byte and
// nothing past the header has been read. Errors: ErrEOF for an empty source
// or one that ends right after the magic, ErrInvalidMagic, ErrUnexpectedEOF
// for a length cut short, or the reader's own error.
Status ReadHeader(Reader& r, uint64_t* size);

}  // namespace vorn::internal

#endif  // INTERNAL_MAGIC_H_
