#include "internal/base/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vorn {
namespace {

// Delivers its bytes in pieces of at most `step`, optionally the last bytes
// together with ErrEOF, or an error once `fail_at` bytes have gone.
class PieceReader : public Reader {
 public:
  PieceReader(std::vector<uint8_t> data, size_t step, bool eof_with_data,
              size_t fail_at = SIZE_MAX)
      : data_(std::move(data)),
        step_(step),
        eof_with_data_(eof_with_data),
        fail_at_(fail_at) {}

  Status Read(std::span<uint8_t> dst, size_t* n) override {
    if (pos_ >= fail_at_) {
      *n = 0;
      return Status::SystemError("read broke", EIO);
    }
    size_t count = std::min({dst.size(), step_, data_.size() - pos_});
    if (count > 0) std::memcpy(dst.data(), data_.data() + pos_, count);
    pos_ += count;
    *n = count;
    if (pos_ == data_.size() && (count == 0 || eof_with_data_)) return ErrEOF;
    return Status();
  }

 private:
  std::vector<uint8_t> data_;
  size_t step_;
  bool eof_with_data_;
  size_t fail_at_;
  size_t pos_ = 0;
};

std::vector<uint8_t> Sequence(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 7 + 1);
  return v;
}

TEST(ReadAllTest, CollectsEveryByte) {
  for (size_t size : {0, 1, 65535, 65536, 65537, 300000}) {
    for (bool eof_with_data : {false, true}) {
      PieceReader r(Sequence(size), 777, eof_with_data);
      std::vector<uint8_t> out = {9, 9};
      ASSERT_FALSE(ReadAll(r, &out)) << size;
      EXPECT_EQ(out, Sequence(size)) << size;
    }
  }
}

TEST(ReadAllTest, SizeHintDoesNotLimit) {
  // A reader whose hint is exact, and one whose hint is too small.
  std::vector<uint8_t> small = Sequence(1000), large = Sequence(100000);
  MemoryReader exact(small);
  std::vector<uint8_t> out;
  ASSERT_FALSE(ReadAll(exact, &out));
  EXPECT_EQ(out, Sequence(1000));

  struct Liar : MemoryReader {
    using MemoryReader::MemoryReader;
    int64_t SizeHint() const override { return 3; }
  } liar(large);
  ASSERT_FALSE(ReadAll(liar, &out));
  EXPECT_EQ(out, Sequence(100000));
}

TEST(ReadAllTest, InputTooLargeForMemoryIsAnError) {
  // A length no vector can hold: the allocation fails before any read, and
  // the failure is an error value, not an exception out of the program.
  struct Huge : MemoryReader {
    using MemoryReader::MemoryReader;
    int64_t SizeHint() const override { return INT64_MAX; }
  } huge(Sequence(10));
  std::vector<uint8_t> out = {1};
  Status s = ReadAll(huge, &out);
  EXPECT_EQ(s.message(),
            "cannot hold an input of 9223372036854775807 bytes in memory");
  EXPECT_TRUE(out.empty());
}

TEST(ReadAllTest, ReturnsReadError) {
  PieceReader r(Sequence(5000), 100, false, 1000);
  std::vector<uint8_t> out;
  Status s = ReadAll(r, &out);
  EXPECT_EQ(s.message(), "read broke");
}

TEST(ReadFullTest, EndsOfInput) {
  uint8_t buf[8];
  MemoryReader empty({});
  EXPECT_TRUE(ReadFull(empty, buf) == ErrEOF);

  std::vector<uint8_t> three = Sequence(3);
  MemoryReader short_reader(three);
  EXPECT_TRUE(ReadFull(short_reader, buf) == ErrUnexpectedEOF);

  PieceReader pieces(Sequence(8), 3, true);
  ASSERT_FALSE(ReadFull(pieces, buf));
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), Sequence(8));
}

TEST(MemoryReaderTest, EndComesOnlyWithNoBytes) {
  std::vector<uint8_t> data = Sequence(10);
  MemoryReader r(data);
  uint8_t buf[16];
  size_t n;
  ASSERT_FALSE(r.Read(buf, &n));
  EXPECT_EQ(n, 10u);
  EXPECT_TRUE(r.Read(buf, &n) == ErrEOF);
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(r.Read(std::span<uint8_t>(buf, 0), &n));
}

}  // namespace
}  // namespace vorn
