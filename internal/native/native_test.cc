#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "internal/native/bridge.h"
#include "internal/native/native_diff.h"
#include "internal/native/native_patch.h"
#include "internal/native/table.h"

namespace vorn::native {
namespace {

// Records every write call; fails them all when `fail` is set; reports
// `short_count` bytes written when it is set.
class RecordingWriter : public Writer {
 public:
  Status Write(std::span<const uint8_t> src, size_t* n) override {
    writes.emplace_back(src.begin(), src.end());
    *n = short_count ? 1 : src.size();
    if (fail)
      return Status::SystemError("write p: no space left on device", ENOSPC);
    return Status();
  }
  bool fail = false;
  bool short_count = false;
  std::vector<std::vector<uint8_t>> writes;
};

std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Kept first: the process-wide registries start empty, so the first wrapper
// calls of this process get handle 0 and then 1.
TEST(NativeTest, WrappersRegisterHandlesFromZero) {
  RecordingWriter a, b;
  ASSERT_FALSE(Diff({}, {}, a));
  ASSERT_FALSE(Diff({}, {}, b));
  EXPECT_EQ(writers.Get(0), &a);
  EXPECT_EQ(writers.Get(1), &b);
  EXPECT_EQ(writers.Get(2), nullptr);

  MemoryReader r({});
  std::vector<uint8_t> none;
  ASSERT_FALSE(Patch({}, none, r));
  EXPECT_EQ(readers.Get(0), &r);
}

TEST(TableTest, IssuesHandlesInOrder) {
  readerTable table;
  MemoryReader a({}), b({});
  EXPECT_EQ(table.Get(0), nullptr);
  EXPECT_EQ(table.Add(a), 0);
  EXPECT_EQ(table.Add(b), 1);
  EXPECT_EQ(table.Add(a), 2);  // the same stream again gets a new handle
  EXPECT_EQ(table.Get(0), &a);
  EXPECT_EQ(table.Get(1), &b);
  EXPECT_EQ(table.Get(-1), nullptr);
}

// Serves its bytes in pieces of `step`, the last together with ErrEOF when
// `eof_with_data` is set; then ErrEOF, or `error` if it is set.
class PieceReader : public Reader {
 public:
  PieceReader(std::string data, size_t step, bool eof_with_data,
              Status error = Status())
      : data_(std::move(data)),
        step_(step),
        eof_with_data_(eof_with_data),
        error_(error) {}
  Status Read(std::span<uint8_t> dst, size_t* n) override {
    size_t count = std::min({dst.size(), step_, data_.size() - pos_});
    if (count > 0) std::memcpy(dst.data(), data_.data() + pos_, count);
    pos_ += count;
    *n = count;
    bool at_end = pos_ == data_.size();
    if (at_end && (count == 0 || eof_with_data_))
      return error_ ? error_ : ErrEOF;
    return Status();
  }

 private:
  std::string data_;
  size_t step_;
  bool eof_with_data_;
  Status error_;
  size_t pos_ = 0;
};

TEST(BridgeReadBufferTest, Outcomes) {
  struct Case {
    const char* name;
    PieceReader reader;
    int32_t length;
    int32_t rc;
    std::string logged;  // after the time stamp
  } cases[] = {
      {"pieces", PieceReader("abcdef", 2, false), 6, 0, ""},
      {"end of input exactly at the count", PieceReader("abcdef", 4, true), 6,
       0, ""},
      {"short", PieceReader("abc", 2, false), 6, 1, ""},
      {"short with the end of input", PieceReader("abc", 5, true), 6, 1, ""},
      {"other error",
       PieceReader("ab", 5, true, Status::Corruption("bzip2: boom")), 6, 1,
       "bridge_read_buffer failed: bzip2: boom\n"},
  };
  for (Case& c : cases) {
    int32_t handle = static_cast<int32_t>(readers.Add(c.reader));
    uint8_t buf[16] = {};
    ::testing::internal::CaptureStderr();
    int32_t rc = bridge_read_buffer(handle, buf, c.length);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.rc) << c.name;
    if (c.logged.empty()) {
      EXPECT_EQ(err, "") << c.name;
    } else {
      ASSERT_GE(err.size(), 20u) << c.name;
      EXPECT_EQ(err.substr(20), c.logged) << c.name;
    }
    if (rc == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), "abcdef");
    }
  }
}

TEST(BridgeReadBufferTest, ZeroLengthAndUnknownHandle) {
  uint8_t buf[1];
  EXPECT_EQ(bridge_read_buffer(INT32_MAX, buf, 0), 0);
  EXPECT_EQ(bridge_read_buffer(INT32_MAX, buf, 1), 1);
  EXPECT_EQ(bridge_read_buffer(-1, buf, 1), 1);
}

TEST(BridgeWriteBufferTest, OneWriteCountNotExamined) {
  RecordingWriter w;
  w.short_count = true;
  int32_t handle = static_cast<int32_t>(writers.Add(w));
  const uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(bridge_write_buffer(handle, data, 3), 0);
  ASSERT_EQ(w.writes.size(), 1u);
  EXPECT_EQ(w.writes[0], (std::vector<uint8_t>{1, 2, 3}));
  w.fail = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(bridge_write_buffer(handle, data, 3), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(bridge_write_buffer(INT32_MAX, data, 3), 1);
}

TEST(NativeDiffTest, EachEngineWriteIsOneStreamWrite) {
  // Two records: the digits and letters with XY inserted after the 4.
  std::vector<uint8_t> old = Bytes("0123456789ABCDEFGHIJ");
  std::vector<uint8_t> now = Bytes("01234XY56789ABCDEFGHIJ");
  RecordingWriter w;
  ASSERT_FALSE(Diff(old, now, w));
  std::vector<size_t> sizes;
  for (auto& write : w.writes) sizes.push_back(write.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{24, 5, 2, 24, 15}));
  EXPECT_EQ(w.writes[2], Bytes("XY"));
}

TEST(NativeDiffTest, FailingStreamGivesBsdiffFailed) {
  RecordingWriter w;
  w.fail = true;
  Status s = Diff(Bytes("abc"), Bytes("abd"), w);
  EXPECT_EQ(s.message(), "bsdiff failed");
  EXPECT_EQ(w.writes.size(), 1u);  // the first control triple, then nothing
}

TEST(NativePatchTest, RebuildsAndReportsFailure) {
  // One record: add 3 (00 00 01), copy 2 ("xy"), seek 1; then add 2 (00 FF).
  std::string records;
  auto put = [&](int64_t x) {
    for (int i = 0; i < 8; i++)
      records.push_back(static_cast<char>(x >> (8 * i)));
  };
  put(3), put(2), put(1);
  records += std::string("\x00\x00\x01xy", 5);
  put(2), put(0), put(0);
  records += std::string("\x00\xFF", 2);
  std::vector<uint8_t> old = Bytes("ABCDEF");

  PieceReader good(records, 7, false);
  std::vector<uint8_t> out(7);
  ASSERT_FALSE(Patch(old, out, good));
  EXPECT_EQ(out, Bytes("ABDxyEE"));

  PieceReader cut(records.substr(0, 30), 7, false);
  std::vector<uint8_t> partial(7);
  EXPECT_EQ(Patch(old, partial, cut).message(), "bspatch failed with code -1");
  EXPECT_EQ(partial, Bytes(std::string("ABDxy\0\0", 7)));
}

}  // namespace
}  // namespace vorn::native
