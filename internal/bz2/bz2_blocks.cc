/*
 * Works on bzip2 streams at the level of bits, since their blocks need not start on byte
 * boundaries. BitsAt and BitAppender read and write bit runs, most significant bit first, and
 * MagicAt uses them to recognise where a block or the stream's end begins. On top of these,
 * JoinBlocks splices the blocks of separate streams into one, and MakeLeadIn builds a stream
 * prefix whose block has a chosen checksum and ends at a chosen bit phase.
 */
#include "internal/bz2/bz2_blocks.h"

#include <bzlib.h>

#include <array>
#include <cstring>

namespace vorn::bz2 {

namespace {

constexpr uint32_t kPoly = 0x04c11db7;

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; k++)
      c = (c & 0x80000000u) ? (c << 1) ^ kPoly : c << 1;
    // Entry i is what eight shifts make of a register with i in its top byte, so CrcUpdate can
    // take a byte per step.
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

uint32_t CrcUpdate(uint32_t reg, const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; i++) {
    reg = (reg << 8) ^ kCrcTable[(reg >> 24) ^ data[i]];
  }
  return reg;
}

// Undoes 32 steps of the register with zero input bits. The polynomial's
// lowest bit is set, so each step can be told apart by the result's.
uint32_t Unshift32(uint32_t v) {
  for (int k = 0; k < 32; k++) {
    // An odd value means the forward step shifted out a 1 and mixed in kPoly. For example, kPoly
    // itself steps back to 0x80000000.
    v = (v & 1) ? ((v ^ kPoly) >> 1) | 0x80000000u : v >> 1;
  }
  return v;
}

}  // namespace

uint32_t BlockCrc(const uint8_t* data, size_t size) {
  return ~CrcUpdate(0xffffffffu, data, size);
}

uint64_t BitsAt(const uint8_t* data, uint64_t bit, int n) {
  // Up to 57 bits span at most 8 bytes past the first.
  const uint8_t* p = data + (bit >> 3);
  const int skip = static_cast<int>(bit & 7);
  // For bit 13 and n 5, skip is 5 and two bytes are read; shifting right by 16 - 5 - 5 = 6 and
  // masking leaves the five bits wanted.
  const int bytes = (skip + n + 7) / 8;
  uint64_t v = 0;
  for (int i = 0; i < bytes; i++) v = (v << 8) | p[i];
  v >>= bytes * 8 - skip - n;
  return n == 64 ? v : v & ((uint64_t{1} << n) - 1);
}

int MagicAt(const uint8_t* data, uint64_t bit) {
  uint64_t v = BitsAt(data, bit, 48);
  return v == kBlockMagic ? 1 : v == kEndMagic ? 2 : 0;
}

void BitAppender::Put(uint64_t v, int n) {
  while (n > 0) {
    if (fill_ == 8) {
      pos_++;
      fill_ = 0;
    }
    // `fill_` counts the bits used in byte pos_ - 1. With 6 used and n = 5, the top 2 bits finish
    // that byte and the other 3 open the next.
    const int take = std::min(n, 8 - fill_);
    const uint8_t part =
        static_cast<uint8_t>((v >> (n - take)) & ((1u << take) - 1));
    // Bits are ORed in, so the output must be zero beforehand.
    out_[pos_ - 1] |= static_cast<uint8_t>(part << (8 - fill_ - take));
    fill_ += take;
    n -= take;
  }
}

void BitAppender::Copy(const uint8_t* src, uint64_t from, uint64_t nbits) {
  // Whole bytes at a time once the output is aligned.
  while (nbits > 0 && fill_ != 8) {
    const int take = static_cast<int>(std::min<uint64_t>(nbits, 8 - fill_));
    Put(BitsAt(src, from, take), take);
    from += take;
    nbits -= take;
  }
  const uint8_t* p = src + (from >> 3);
  const int s = static_cast<int>(from & 7);
  const uint64_t whole = nbits / 8;
  uint8_t* o = out_ + pos_;
  if (s == 0) {
    std::memcpy(o, p, whole);
  } else {
    for (uint64_t i = 0; i < whole; i++) {
      // With s = 3, an output byte is the low 5 bits of one source byte followed by the top 3 of
      // the next.
      o[i] = static_cast<uint8_t>((p[i] << s) | (p[i + 1] >> (8 - s)));
    }
  }
  pos_ += whole;
  from += whole * 8;
  nbits -= whole * 8;
  if (nbits > 0) {
    Put(BitsAt(src, from, static_cast<int>(nbits)), static_cast<int>(nbits));
  }
}

bool MakeLeadIn(int digit, uint32_t crc, int phase,
                std::vector<uint8_t>* lead_in, size_t* decoded) {
  // Different fillers give blocks of different lengths; one of the first
  // few ends at the wanted phase.
  for (int filler = 0; filler < 512; filler++) {
    std::vector<uint8_t> data;
    for (int i = 0; i < filler; i++)
      data.push_back(static_cast<uint8_t>('a' + (i * 7 + filler) % 26));
    // Four bytes that bring the checksum to `crc`: with the register at R
    // before them, they leave it at shift32(R ^ X).
    uint32_t reg = CrcUpdate(0xffffffffu, data.data(), data.size());
    // Solves shift32(reg ^ x) = ~crc for x; BlockCrc's final inversion then yields `crc`.
    uint32_t x = reg ^ Unshift32(~crc);
    for (int i = 3; i >= 0; i--)
      data.push_back(static_cast<uint8_t>(x >> (8 * i)));
    if (BlockCrc(data.data(), data.size()) != crc) return false;

    unsigned len = 1024;
    std::vector<uint8_t> packed(len);
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(packed.data()), &len,
                                 reinterpret_cast<char*>(data.data()),
                                 static_cast<unsigned>(data.size()), 1, 0,
                                 0) != BZ_OK) {
      return false;
    }
    packed.resize(len);
    // The stream ends with the end magic, the checksum and 0 to 7 zero bits.
    uint64_t total = uint64_t{len} * 8;
    uint64_t end = 0;
    for (int pad = 0; pad < 8 && end == 0; pad++) {
      uint64_t at = total - 80 - pad;
      // In a stream of one block the combined checksum equals the block's, so matching `crc` after
      // the magic guards against a chance hit.
      if (MagicAt(packed.data(), at) == 2 &&
          BitsAt(packed.data(), at + 48, 32) == crc) {
        end = at;
      }
    }
    if (end == 0) return false;
    if (static_cast<int>(end & 7) != phase) continue;
    // Cuts off the end magic and all after it, leaving the header and the block. With phase 3 the
    // last byte keeps its top 3 bits (mask 0xe0) and the rest become zero, ready for more bits to
    // be ORed in.
    lead_in->assign(packed.begin(), packed.begin() + (end + 7) / 8);
    (*lead_in)[3] = static_cast<uint8_t>('0' + digit);
    if (phase > 0) lead_in->back() &= static_cast<uint8_t>(0xff << (8 - phase));
    *decoded = data.size();
    return true;
  }
  // No filler gave the wanted phase; the outputs are untouched.
  return false;
}

bool JoinBlocks(const std::vector<std::vector<uint8_t>>& parts, int digit,
                std::vector<uint8_t>* out, std::vector<uint64_t>* starts) {
  // Room for the 4 header bytes and the closing 80 bits; a part's full size is more than its block
  // needs.
  size_t most = 4 + 10;
  for (const auto& part : parts) most += part.size();
  out->assign(most, 0);
  std::memcpy(out->data(), "BZh", 3);
  (*out)[3] = static_cast<uint8_t>('0' + digit);
  if (starts != nullptr) starts->clear();
  BitAppender append(out->data(), 4);
  uint64_t bit = 32;
  uint32_t combined = 0;
  // Each part must be a whole stream of a single block, as just the checksum at bit 80 enters the
  // combined one. It is taken by value because a byte is appended to it below.
  for (std::vector<uint8_t> part : parts) {
    if (part.size() < 24 || MagicAt(part.data(), 32) != 1) return false;
    const uint64_t total = part.size() * 8;
    uint64_t end = 0;
    for (int pad = 0; pad < 8 && end == 0; pad++) {
      if (MagicAt(part.data(), total - 80 - pad) == 2) end = total - 80 - pad;
    }
    // The block starts at bit 32, and its magic and checksum alone take 80 bits.
    if (end <= 32 + 80) return false;
    const uint32_t crc = static_cast<uint32_t>(BitsAt(part.data(), 80, 32));
    combined = CombineCrc(combined, crc);
    if (starts != nullptr) starts->push_back(bit);
    part.push_back(0);
    append.Copy(part.data(), 32, end - 32);
    bit += end - 32;
  }
  // The last entry is where the end magic goes, so block i spans starts[i] to starts[i + 1].
  // Blocks of 1000 and 1003 bits give 32, 1032 and 2035.
  if (starts != nullptr) starts->push_back(bit);
  append.Put(kEndMagic, 48);
  append.Put(combined, 32);
  out->resize(append.bytes());
  return true;
}

}  // namespace vorn::bz2
