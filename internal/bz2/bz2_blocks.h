// The block structure of a bzip2 stream, for decoders that take its blocks
// apart: the magics, the checksums, and streams made up around one block.
#ifndef INTERNAL_BZ2_BZ2_BLOCKS_H_
#define INTERNAL_BZ2_BZ2_BLOCKS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn::bz2 {

// Each block starts with this 48-bit magic, then its 32-bit checksum; the
// stream ends with the end magic, the combined checksum and zero bits up to
// a byte. Neither is aligned to a byte.
constexpr uint64_t kBlockMagic = 0x314159265359;
constexpr uint64_t kEndMagic = 0x177245385090;

// The combined checksum after one more block.
inline uint32_t CombineCrc(uint32_t combined, uint32_t block_crc) {
  return ((combined << 1) | (combined >> 31)) ^ block_crc;
}

// bzip2's checksum of a block's bytes (CRC-32, most significant bit first).
uint32_t BlockCrc(const uint8_t* data, size_t size);

// Appends bits, the first one highest in each byte, to a buffer of zero
// bytes that is long enough.
class BitAppender {
 public:
  // Appends at out + bytes.
  BitAppender(uint8_t* out, size_t bytes) : out_(out), pos_(bytes) {}
  // The low `n` (<= 57) bits of `v`, highest first.
  void Put(uint64_t v, int n);
  // `nbits` bits of `src` from bit `from` on.
  void Copy(const uint8_t* src, uint64_t from, uint64_t nbits);
  // The bytes written to, the last one perhaps in part.
  size_t bytes() const { return pos_; }

 private:
  uint8_t* out_;
  size_t pos_;    // bytes begun
  int fill_ = 8;  // bits used in the last byte begun
};

// A stream that leaves libbz2, after decoding it, exactly where it stands
// after the blocks before some block of another stream: a stream header with
// `digit`, and one block whose checksum is `crc` (the combined checksum of
// those blocks) and whose last bit lies at bit `phase` (0..7) of a byte, the
// next block's first bit being the one after it. *lead_in gets the header
// and the block's whole bytes, and, when phase > 0, one byte more whose top
// `phase` bits end the block and whose other bits the caller fills with the
// first bits of the next block. *decoded is how many bytes the block decodes
// to. Returns false when libbz2 failed.
bool MakeLeadIn(int digit, uint32_t crc, int phase,
                std::vector<uint8_t>* lead_in, size_t* decoded);

// Finding the magics. Every magic that starts at bit 8 * j + r covers bytes
// j + 1 to j + 5 whole; the pairs (k, k + 1) with k even among them are
// looked up in a table of 65536 bits, which holds every pair that occurs
// there, so a scanner tests one pair in two bytes and looks closer only on a
// hit (about one in a thousand pairs of random bytes).
constexpr std::array<uint64_t, 1024> MakeMagicPairs() {
  std::array<uint64_t, 1024> bits{};
  for (uint64_t magic : {kBlockMagic, kEndMagic}) {
    for (int r = 0; r < 8; r++) {
      // The magic from bit r of byte 0 of a 7-byte image on.
      const uint64_t image = magic << (8 - r);
      uint8_t b[7] = {};
      for (int i = 0; i < 7; i++) {
        b[i] = static_cast<uint8_t>(image >> (48 - 8 * i));
      }
      for (int k = r == 0 ? 0 : 1; k + 1 <= 5; k++) {
        const unsigned idx = (unsigned{b[k]} << 8) | b[k + 1];
        bits[idx >> 6] |= uint64_t{1} << (idx & 63);
      }
    }
  }
  return bits;
}
inline constexpr std::array<uint64_t, 1024> kMagicPairs = MakeMagicPairs();

inline bool MayHoldMagic(uint8_t a, uint8_t b) {
  const unsigned i = (unsigned{a} << 8) | b;
  return (kMagicPairs[i >> 6] >> (i & 63)) & 1;
}

// The magic at bit `bit` of `data`, which must hold bits [bit, bit + 48):
// 1 for a block magic, 2 for the end magic, 0 for neither.
int MagicAt(const uint8_t* data, uint64_t bit);

// The `n` (<= 57) bits of `data` from bit `bit` on, the first one highest.
uint64_t BitsAt(const uint8_t* data, uint64_t bit, int n);

// Joins streams of one block each (as libbz2 writes them for a short input)
// into one stream with `digit` in its header: their blocks one after the
// other, bit by bit, then the end magic and the combined checksum. *starts,
// when given, gets the bit of each block's magic and that of the end magic.
// Returns false for a part that is not a stream of one block. For tests.
bool JoinBlocks(const std::vector<std::vector<uint8_t>>& parts, int digit,
                std::vector<uint8_t>* out, std::vector<uint64_t>* starts);

}  // namespace vorn::bz2

#endif  // INTERNAL_BZ2_BZ2_BLOCKS_H_
