#include "patch/patch.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "internal/magic.h"

namespace vorn::patch {
namespace {

std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::string Int(int64_t x) {
  uint64_t mag =
      x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
  std::string out;
  for (int i = 0; i < 8; i++) out.push_back(static_cast<char>(mag >> (8 * i)));
  if (x < 0) out.back() = static_cast<char>(out.back() | 0x80);
  return out;
}

std::string Header(uint64_t size) {
  std::string h(internal::magicText);
  for (int i = 7; i >= 0; i--) h.push_back(static_cast<char>(size >> (8 * i)));
  return h;
}

std::string Compress(const std::string& data) {
  unsigned len = static_cast<unsigned>(data.size() + 1024);
  std::string out(len, '\0');
  EXPECT_EQ(
      BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                               static_cast<unsigned>(data.size()), 9, 0, 0),
      BZ_OK);
  out.resize(len);
  return out;
}

// The worked example: ABCDEF -> ABDxyEE.
std::string ExampleRecords() {
  return Int(3) + Int(2) + Int(1) + std::string("\x00\x00\x01xy", 5) + Int(2) +
         Int(0) + Int(0) + std::string("\x00\xFF", 2);
}

class CountingWriter : public Writer {
 public:
  explicit CountingWriter(Status fail = Status()) : fail_(fail) {}
  Status Write(std::span<const uint8_t> src, size_t* n) override {
    calls++;
    data.insert(data.end(), src.begin(), src.end());
    *n = src.size();
    return fail_;
  }
  int calls = 0;
  std::vector<uint8_t> data;

 private:
  Status fail_;
};

class FailingReader : public Reader {
 public:
  Status Read(std::span<uint8_t>, size_t* n) override {
    *n = 0;
    return Status::SystemError("read old: input/output error", EIO);
  }
};

struct Outcome {
  Status err;
  CountingWriter out;
  std::string log;  // stamps removed
};

std::string Unstamp(const std::string& log) {
  std::string out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    out += log.substr(pos + std::min<size_t>(20, end - pos), end - pos - 20) +
           "\n";
    pos = end + 1;
  }
  return out;
}

void RunPatch(Reader& old, const std::string& patch, Outcome* o) {
  std::vector<uint8_t> patch_bytes = Bytes(patch);
  MemoryReader patch_reader(patch_bytes);
  ::testing::internal::CaptureStderr();
  o->err = Patch(old, o->out, patch_reader);
  o->log = Unstamp(::testing::internal::GetCapturedStderr());
}

void RunPatch(const std::string& old, const std::string& patch, Outcome* o) {
  std::vector<uint8_t> old_bytes = Bytes(old);
  MemoryReader old_reader(old_bytes);
  RunPatch(old_reader, patch, o);
}

TEST(PatchDriverTest, RebuildsTheNewFile) {
  Outcome o;
  RunPatch("ABCDEF", Header(7) + Compress(ExampleRecords()), &o);
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.out.data, Bytes("ABDxyEE"));
  EXPECT_EQ(o.out.calls, 1);
  EXPECT_EQ(o.log, "Going to create a file of 7 bytes.\n");
}

TEST(PatchDriverTest, EmptyNewFileNeedsNoBody) {
  Outcome o;
  RunPatch("ABCDEF", Header(0), &o);
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.out.calls, 1);  // one write of no bytes
  EXPECT_TRUE(o.out.data.empty());
  EXPECT_EQ(o.log, "Going to create a file of 0 bytes.\n");
}

TEST(PatchDriverTest, FailuresBeforeTheBufferWriteNothing) {
  struct Case {
    const char* name;
    std::string patch;
    std::string message;
  } cases[] = {
      {"empty patch", "", "EOF"},
      {"wrong magic", "QUORLEN/BSDIFF44" + Header(1).substr(16),
       "Invalid magic"},
      {"cut length", Header(7).substr(0, 20), "unexpected EOF"},
      {"length past a signed count", Header(uint64_t{1} << 63),
       "cannot allocate 9223372036854775808 bytes for the new file"},
      {"largest length", Header(UINT64_MAX),
       "cannot allocate 18446744073709551615 bytes for the new file"},
      {"length no memory holds", Header(uint64_t{1} << 62),
       "cannot allocate 4611686018427387904 bytes for the new file"},
  };
  for (const Case& c : cases) {
    Outcome o;
    RunPatch("ABCDEF", c.patch, &o);
    EXPECT_EQ(o.err.message(), c.message) << c.name;
    EXPECT_EQ(o.out.calls, 0) << c.name;
    EXPECT_EQ(o.log, "") << c.name;
  }

  Outcome o;
  FailingReader old;
  RunPatch(old, Header(7) + Compress(ExampleRecords()), &o);
  EXPECT_EQ(o.err.message(), "read old: input/output error");
  EXPECT_EQ(o.out.calls, 0);
  EXPECT_EQ(o.log, "");
}

TEST(PatchDriverTest, EngineFailureStillWritesTheBuffer) {
  // The body ends after the first record.
  Outcome o;
  RunPatch("ABCDEF", Header(9) + Compress(ExampleRecords().substr(0, 29)), &o);
  EXPECT_EQ(o.err.message(), "bspatch failed with code -1");
  EXPECT_EQ(o.out.data, Bytes(std::string("ABDxy\0\0\0\0", 9)));
  EXPECT_EQ(o.log, "Going to create a file of 9 bytes.\n");
}

TEST(PatchDriverTest, DamagedBodyIsLoggedByTheCallback) {
  Outcome o;
  RunPatch("ABCDEF", Header(7) + "not bzip2 at all", &o);
  EXPECT_EQ(o.err.message(), "bspatch failed with code -1");
  EXPECT_EQ(o.out.data.size(), 7u);
  EXPECT_EQ(
      o.log,
      "Going to create a file of 7 bytes.\n"
      "bridge_read_buffer failed: bzip2: not a bzip2 stream (bad magic)\n");
}

TEST(PatchDriverTest, WriteErrorIsTheResult) {
  std::vector<uint8_t> old = Bytes("ABCDEF");
  MemoryReader old_reader(old);
  std::vector<uint8_t> patch = Bytes(Header(7) + Compress(ExampleRecords()));
  MemoryReader patch_reader(patch);
  CountingWriter out(
      Status::SystemError("write new: no space left on device", ENOSPC));
  ::testing::internal::CaptureStderr();
  Status err = Patch(old_reader, out, patch_reader);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.message(), "write new: no space left on device");
}

}  // namespace
}  // namespace vorn::patch
