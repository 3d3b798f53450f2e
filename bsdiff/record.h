// The encoding of the record integers, shared by the engine that writes the
// records (scan.cc) and the one that replays them (bspatch.cc): 8 bytes, the
// magnitude little-endian in 63 bits, the sign in the top bit of byte 7.
#ifndef BSDIFF_RECORD_H_
#define BSDIFF_RECORD_H_

#include <cstdint>

// Encodes `x` into buf[0..7]. INT64_MIN gives the negative-zero pattern.
inline void offtout(int64_t x, uint8_t* buf) {
  // The magnitude in unsigned arithmetic, so that INT64_MIN does not
  // overflow; its bit 63 then merges with the sign bit.
  uint64_t y = x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
  for (int i = 0; i < 8; i++) {
    buf[i] = static_cast<uint8_t>(y & 0xFF);
    y >>= 8;
  }
  if (x < 0) buf[7] |= 0x80;
}

// Decodes buf[0..7]; the negative-zero pattern gives 0.
inline int64_t offtin(const uint8_t* buf) {
  int64_t y = buf[7] & 0x7F;
  for (int i = 6; i >= 0; i--) y = y * 256 + buf[i];
  if (buf[7] & 0x80) y = -y;
  return y;
}

#endif  // BSDIFF_RECORD_H_
