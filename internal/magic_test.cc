/*
 * Pins down the header's byte layout and how its functions use their streams. ScriptedReader
 * controls how many bytes each read yields, and CallWriter records every write and can fail a
 * chosen one, so the tests see the pattern of calls as well as the bytes. Header builds the
 * expected bytes independently of WriteHeader. The last test joins both directions through the
 * memory streams.
 */
#include "internal/magic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

namespace vorn::internal {
namespace {

// Hands out its bytes in the given pieces, one piece per read call, then the
// end of input.
class ScriptedReader : public Reader {
 public:
  ScriptedReader(std::vector<uint8_t> data, std::deque<size_t> pieces)
      : data_(std::move(data)), pieces_(std::move(pieces)) {}
  Status Read(std::span<uint8_t> dst, size_t* n) override {
    calls++;
    size_t count = std::min(dst.size(), data_.size() - pos_);
    // A scripted piece only lowers the count. Once the pieces are used up, a read gets whatever is
    // left up to the size of `dst`, so an empty script serves each read as fully as the data
    // allows.
    if (!pieces_.empty()) {
      count = std::min(count, pieces_.front());
      pieces_.pop_front();
    }
    *n = count;
    // Zero bytes mean the end of input only if some were asked for; an empty `dst` succeeds.
    if (count == 0 && !dst.empty()) return ErrEOF;
    if (count > 0) std::memcpy(dst.data(), data_.data() + pos_, count);
    pos_ += count;
    return Status();
  }
  size_t pos() const { return pos_; }
  int calls = 0;

 private:
  std::vector<uint8_t> data_;
  std::deque<size_t> pieces_;
  size_t pos_ = 0;
};

std::vector<uint8_t> Bytes(std::string_view s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The magic and then `size` in big-endian order, 24 bytes in all; tests cut it short or change it
// to get damaged headers.
std::vector<uint8_t> Header(uint64_t size) {
  std::vector<uint8_t> h = Bytes(magicText);
  for (int i = 7; i >= 0; i--)
    h.push_back(static_cast<uint8_t>(size >> (8 * i)));
  return h;
}

TEST(MagicTest, ReadHeaderCases) {
  std::vector<uint8_t> magic = Bytes(magicText);
  auto prefix = [](std::vector<uint8_t> v, size_t n) {
    v.resize(n);
    return v;
  };
  std::vector<uint8_t> wrong = Header(5);
  wrong[3] = 'X';
  std::vector<uint8_t> with_body = Header(0x0102030405060708ull);
  with_body.push_back(0x42);
  // The end of input has three outcomes. An empty source or one that ends after 16 bytes gives
  // ErrEOF, 1 to 15 bytes give ErrInvalidMagic, and 17 to 23 give ErrUnexpectedEOF. The pieces
  // {10, 6} split the magic and fail, while {16, 1, 3, 4} split only the length and succeed.
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    std::deque<size_t> pieces;
    uint64_t size;
    Status err;
  } cases[] = {
      {"empty", {}, {}, 0, ErrEOF},
      {"one byte", prefix(magic, 1), {}, 0, ErrInvalidMagic},
      {"fifteen bytes", prefix(magic, 15), {}, 0, ErrInvalidMagic},
      {"wrong magic", wrong, {}, 0, ErrInvalidMagic},
      {"magic only", magic, {}, 0, ErrEOF},
      {"seventeen bytes", prefix(Header(1), 17), {}, 0, ErrUnexpectedEOF},
      {"twenty-three bytes", prefix(Header(1), 23), {}, 0, ErrUnexpectedEOF},
      {"zero length", Header(0), {}, 0, Status()},
      {"largest length", Header(UINT64_MAX), {}, UINT64_MAX, Status()},
      {"body follows", with_body, {}, 0x0102030405060708ull, Status()},
      // The magic must come from one read call; the length may not.
      {"magic in two reads", Header(9), {10, 6}, 0, ErrInvalidMagic},
      {"length in pieces", Header(300), {16, 1, 3, 4}, 300, Status()},
  };
  for (Case& c : cases) {
    ScriptedReader r(c.data, c.pieces);
    // A value that no case expects, so a size left untouched on an error would show.
    uint64_t size = 77;
    Status err = ReadHeader(r, &size);
    EXPECT_TRUE(err == c.err) << c.name << ": " << err.message();
    EXPECT_EQ(size, c.size) << c.name;
    if (!err) {
      // Reading further would swallow the start of the body, which the caller reads from the same
      // stream.
      EXPECT_EQ(r.pos(), 24u) << c.name << ": read past the header";
    }
  }
  EXPECT_EQ(ErrInvalidMagic.message(), "Invalid magic");
}

TEST(MagicTest, ReadHeaderPassesReadErrorsOn) {
  // `after` is the number of reads that succeed before the failing one: 0 breaks the read of the
  // magic, 1 that of the length. A successful read copies 16 bytes whatever the size of `dst`, so
  // it suits only the magic.
  struct Broken : Reader {
    int after;
    explicit Broken(int a) : after(a) {}
    Status Read(std::span<uint8_t> dst, size_t* n) override {
      if (after-- == 0) {
        *n = 0;
        return Status::SystemError("read p: input/output error", EIO);
      }
      std::memcpy(dst.data(), magicText.data(), 16);
      *n = 16;
      return Status();
    }
  };
  for (int after : {0, 1}) {
    Broken r(after);
    uint64_t size = 77;
    EXPECT_EQ(ReadHeader(r, &size).message(), "read p: input/output error");
    EXPECT_EQ(size, 0u);
  }
}

// Records each write call; fails the call numbered `fail_call` (1-based).
class CallWriter : public Writer {
 public:
  // The default of 0 matches no call number, so nothing fails.
  explicit CallWriter(int fail_call = 0) : fail_call_(fail_call) {}
  Status Write(std::span<const uint8_t> src, size_t* n) override {
    *n = 0;
    if (static_cast<int>(calls.size()) + 1 == fail_call_) {
      // The failed call is recorded too, as an empty entry, so the size of `calls` counts
      // attempts.
      calls.emplace_back();
      return Status::SystemError("write p: no space left on device", ENOSPC);
    }
    calls.emplace_back(src.begin(), src.end());
    *n = src.size();
    return Status();
  }
  std::vector<std::vector<uint8_t>> calls;

 private:
  int fail_call_;
};

TEST(MagicTest, WriteHeaderUsesTwoCalls) {
  CallWriter w;
  ASSERT_FALSE(WriteHeader(w, 0x0102030405060708ull));
  ASSERT_EQ(w.calls.size(), 2u);
  EXPECT_EQ(w.calls[0], Bytes("QUORLEN/BSDIFF43"));
  // Eight different bytes reveal any mistake in their order.
  EXPECT_EQ(w.calls[1], (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(MagicTest, WriteHeaderStopsAtFirstError) {
  CallWriter first(1);
  EXPECT_EQ(WriteHeader(first, 1).message(),
            "write p: no space left on device");
  // One attempt shows that the length is not written once the magic has failed.
  EXPECT_EQ(first.calls.size(), 1u);
  CallWriter second(2);
  EXPECT_EQ(WriteHeader(second, 1).message(),
            "write p: no space left on device");
  EXPECT_EQ(second.calls.size(), 2u);
}

TEST(MagicTest, HeaderRoundTrips) {
  // The sizes cover both ends of the range, the largest one-byte value, and 1 << 32, which a
  // length cut to 32 bits would turn into 0.
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{255},
                        uint64_t{1} << 32, UINT64_MAX}) {
    MemoryWriter w;
    ASSERT_FALSE(WriteHeader(w, size));
    EXPECT_EQ(w.data(), Header(size));
    MemoryReader r(w.data());
    uint64_t back;
    ASSERT_FALSE(ReadHeader(r, &back));
    EXPECT_EQ(back, size);
  }
}

}  // namespace
}  // namespace vorn::internal
