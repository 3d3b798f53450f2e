// Suffix-array entries of 5 bytes, for old files too long for 32-bit ones:
// 40 bits, signed, reach 2^39 positions (512 GiB) and the negative marks
// the sorts write, in 5 bytes an entry where 64-bit entries take 8.
//
// An index40 reads and writes as an int64_t: it converts to one implicitly
// and is made from one, so that the sorts and the searches, templates over
// their entry type, take it as they take int32_t and int64_t. A read is a
// 4-byte and a 1-byte load, never past the entry's own 5 bytes. The type
// has no alignment: entry k of an array starts at byte 5 * k.
#ifndef BSDIFF_INDEX40_H_
#define BSDIFF_INDEX40_H_

#include <cstdint>
#include <cstring>

struct index40 {
  uint8_t b[5];

  index40() = default;
  // REQUIRES: -2^39 <= v < 2^39.
  constexpr index40(int64_t v)  // NOLINT: made from an int64_t like one
      : b{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24),
          static_cast<uint8_t>(v >> 32)} {}

  [[gnu::always_inline]] operator int64_t() const {  // NOLINT: reads as one
    uint32_t low;
    std::memcpy(&low, b, sizeof(low));
    return static_cast<int64_t>(static_cast<int8_t>(b[4])) *
               (int64_t{1} << 32) +
           low;
  }

  index40& operator+=(int64_t d) { return *this = index40(*this + d); }
  index40& operator-=(int64_t d) { return *this = index40(*this - d); }
  index40& operator++() { return *this += 1; }
  index40& operator--() { return *this -= 1; }
  index40 operator++(int) {
    const index40 was = *this;
    *this += 1;
    return was;
  }
  index40 operator--(int) {
    const index40 was = *this;
    *this -= 1;
    return was;
  }
};

static_assert(sizeof(index40) == 5 && alignof(index40) == 1);

// Old files shorter than this fit index40 entries: every position, the
// empty suffix's included, and the sorts' negative marks.
constexpr int64_t kIndex40Limit = int64_t{1} << 39;

#endif  // BSDIFF_INDEX40_H_
