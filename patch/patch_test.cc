/*
 * Tests Patch and Apply against patches built by hand: a header from Header, then records packed
 * with Int and compressed with Compress. RunPatch feeds such a patch and an old file to Patch, and
 * gathers the status, the written bytes and the stderr log in an Outcome, from which the first
 * tests read their expectations. CountingWriter stands for the new file and can be made to fail on
 * writes. FailingReader and OffsetReader stand for old files that fail, or that are read at
 * offsets. The later tests shrink the engine's buffers so that a new file of a few thousand bytes
 * crosses many buffer, window and block edges.
 */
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

// Packs a record's number as eight bytes: the magnitude, low byte first, with the sign in the top
// bit of the last byte. This is not two's complement: -2500 has the magnitude 0x09C4 and becomes
// C4 09 00 00 00 00 00 80. The magnitude is negated as unsigned because negating the smallest
// int64_t would overflow.
std::string Int(int64_t x) {
  uint64_t mag =
      x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
  std::string out;
  for (int i = 0; i < 8; i++) out.push_back(static_cast<char>(mag >> (8 * i)));
  if (x < 0) out.back() = static_cast<char>(out.back() | 0x80);
  return out;
}

// The length goes high byte first, the reverse of Int's order: Header(7) is the magic, seven zero
// bytes and 07.
std::string Header(uint64_t size) {
  std::string h(internal::magicText);
  for (int i = 7; i >= 0; i--) h.push_back(static_cast<char>(size >> (8 * i)));
  return h;
}

std::string Compress(const std::string& data) {
  // Input that does not compress grows in bzip2 by at most about 1% plus 600 bytes, so 1024 spare
  // bytes are enough for the few kilobytes used here. The call replaces len with the size it
  // really wrote, and the string is cut to that.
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
  // Each record is add length, copy length and seek, then the bytes. The first adds 00 00 01 to
  // ABC, giving ABD, and copies xy; the old position goes from 3 to 4 by the seek of 1. The second
  // adds 00 FF to EF: F (0x46) plus 0xFF wraps to 0x45, E. The explicit string lengths keep the
  // zero bytes, at which a plain literal would end.
  return Int(3) + Int(2) + Int(1) + std::string("\x00\x00\x01xy", 5) + Int(2) +
         Int(0) + Int(0) + std::string("\x00\xFF", 2);
}

// Takes the bytes even when it is set to fail, so a test can see both what reached a failing
// output and how often it was called.
class CountingWriter : public Writer {
 public:
  explicit CountingWriter(Status fail = Status()) : fail_(fail) {}
  Status Write(std::span<const uint8_t> src, size_t* n) override {
    calls++;
    data.insert(data.end(), src.begin(), src.end());
    *n = src.size();
    return fail_;
  }
  // As a file on a disk of a terabyte.
  uint64_t Room() const override { return uint64_t{1} << 40; }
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
    // The stamp is the first 20 characters of each line; what follows it is kept, and the newline
    // is put back.
    out += log.substr(pos + std::min<size_t>(20, end - pos), end - pos - 20) +
           "\n";
    pos = end + 1;
  }
  return out;
}

// Runs Patch with the default Engine, so its log lines are on. The capture has to be taken back
// before another one starts, which is why the two calls stay paired around Patch. The writer in
// the Outcome appends, so each run needs a fresh Outcome.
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
  // Seven bytes fit in the default 2 MiB buffer, so they go out in one write.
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
      {"length beyond the output's room", Header(uint64_t{1} << 62),
       "cannot allocate 4611686018427387904 bytes for the new file"},
  };
  for (const Case& c : cases) {
    Outcome o;
    RunPatch("ABCDEF", c.patch, &o);
    EXPECT_EQ(o.err.message(), c.message) << c.name;
    EXPECT_EQ(o.out.calls, 0) << c.name;
    EXPECT_EQ(o.log, "") << c.name;
  }

  // The patch is valid here, so the error can come only from the old file.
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
  // The first record is 24 bytes of numbers and 5 of data, so 29 bytes hold exactly that one. It
  // rebuilds 5 of the 9 declared bytes, and the other 4 are written as zeros.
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
  // The cause found by the decoder shows up only in the log; the returned status carries just the
  // engine's code.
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
  // All records apply, so no failure of theirs comes ahead of the write's error.
  Status err = Patch(old_reader, out, patch_reader);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.message(), "write new: no space left on device");
}

}  // namespace
}  // namespace vorn::patch

namespace vorn::patch {
namespace {

// An old file read at offsets, as a regular file is; reads that reach
// `fail_at` fail.
class OffsetReader : public Reader {
 public:
  explicit OffsetReader(std::vector<uint8_t> bytes, uint64_t fail_at = ~0ull)
      : bytes_(std::move(bytes)), fail_at_(fail_at) {}
  Status Read(std::span<uint8_t>, size_t* n) override {
    *n = 0;
    // Reading in sequence is an error, so a test passes only if the driver reads this file at
    // offsets.
    return Status::Internal("read whole");
  }
  int64_t SizeHint() const override { return bytes_.size(); }
  bool CanReadAt() const override { return true; }
  Status ReadAt(uint64_t offset, std::span<uint8_t> dst, size_t* n) override {
    *n = 0;
    if (offset >= bytes_.size()) return ErrEOF;
    // Fails when the range asked for contains fail_at_. With 4500, a read of 100 bytes at 4400
    // succeeds and one at 4500 fails. The default is far beyond any range read in these tests.
    if (fail_at_ >= offset && fail_at_ < offset + dst.size()) {
      return Status::SystemError("read old: input/output error", EIO);
    }
    *n = std::min<size_t>(dst.size(), bytes_.size() - offset);
    std::memcpy(dst.data(), bytes_.data() + offset, *n);
    return Status();
  }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t fail_at_;
};

// The same seed gives the same bytes on every run. The byte is taken from bits 16 to 23, as the
// low bits of such a generator repeat after short periods.
std::vector<uint8_t> Pseudo(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  for (auto& x : b)
    x = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  return b;
}

// Records over a 5000-byte old file: long sections, seeks back and ahead,
// old bytes read past the old file's end.
std::string LongRecords(size_t* newsize) {
  std::string r;
  auto put = [&](int64_t add, int64_t copy, int64_t seek) {
    r += Int(add) + Int(copy) + Int(seek);
    for (int64_t i = 0; i < add + copy; i++) r.push_back(static_cast<char>(i));
    *newsize += add + copy;
  };
  *newsize = 0;
  // The old position runs 0 to 3000, back to 500, on to 1200, ahead to 5200, which is past the
  // end, on to 6400, back to 3400 and through the end to 5400. The new file has 4500 + 700 + 1210
  // + 2000 = 8410 bytes.
  put(3000, 1500, -2500);
  put(700, 0, 4000);
  put(1200, 10, -3000);
  put(2000, 0, 0);
  return r;
}

TEST(PatchDriverTest, TinyBuffersRebuildTheSameBytes) {
  std::vector<uint8_t> oldBytes = Pseudo(5000, 1);
  size_t newsize;
  std::string records = LongRecords(&newsize);
  std::vector<uint8_t> body = Bytes(Compress(records));
  std::vector<uint8_t> expected(newsize);
  {
    MemoryReader in(body);
    // The in-memory rebuild gives the reference that each case below has to match.
    ASSERT_FALSE(Apply(oldBytes, expected, in, Engine{nullptr, false, 1}));
  }
  struct Case {
    const char* name;
    bool at_offsets;
    size_t new_buffer, old_window, old_block;
    int threads;
  } cases[] = {
      {"at offsets, one byte each", true, 1, 1, 1, 1},
      {"at offsets, small", true, 61, 97, 13, 1},
      {"at offsets, threads", true, 4096, 1024, 512, 3},
      {"read whole, small", false, 61, 97, 13, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> patch = Bytes(Header(newsize));
    patch.insert(patch.end(), body.begin(), body.end());
    MemoryReader patchReader(patch);
    OffsetReader offsets(oldBytes);
    MemoryReader whole(oldBytes);
    CountingWriter out;
    Engine engine{nullptr, false, c.threads};
    engine.new_buffer = c.new_buffer;
    engine.old_window = c.old_window;
    engine.old_block = c.old_block;
    // The cast gives both branches the common type Reader; the two classes do not convert to one
    // another.
    Reader& old = c.at_offsets ? static_cast<Reader&>(offsets) : whole;
    Status s = Patch(old, out, patchReader, engine);
    ASSERT_FALSE(s) << s.message();
    EXPECT_EQ(out.data, expected);
  }
}

TEST(PatchDriverTest, FaultsWhileWriting) {
  std::vector<uint8_t> oldBytes = Pseudo(5000, 2);
  size_t newsize;
  std::string records = LongRecords(&newsize);
  Engine engine{nullptr, false, 1};
  engine.new_buffer = 100;
  engine.old_window = 100;
  engine.old_block = 100;

  // The old file fails part way: its error is the result, and the output
  // still gets the full length, zeros after what was rebuilt.
  {
    std::vector<uint8_t> patch = Bytes(Header(newsize) + Compress(records));
    MemoryReader patchReader(patch);
    // Only the fourth record needs old byte 4500, as it reads from 3400 on, so the first three are
    // rebuilt before the failure.
    OffsetReader old(oldBytes, 4500);
    CountingWriter out;
    Status s = Patch(old, out, patchReader, engine);
    EXPECT_EQ(s.message(), "read old: input/output error");
    EXPECT_EQ(out.data.size(), newsize);
    EXPECT_EQ(out.data.back(), 0);
  }
  // An early failure of the first bytes comes before the header is read.
  {
    // An empty patch would fail with "EOF", so the old file's message shows which of the two was
    // read first.
    std::vector<uint8_t> patch = Bytes("");
    MemoryReader patchReader(patch);
    OffsetReader old(oldBytes, 0);
    CountingWriter out;
    EXPECT_EQ(Patch(old, out, patchReader, engine).message(),
              "read old: input/output error");
    EXPECT_EQ(out.calls, 0);
  }
  // A write that fails before a damaged record: the records' failure is
  // told, as when the whole file was written at the end.
  {
    // The shortened records are compressed as a complete bzip2 stream, so the stream itself is
    // sound and the fourth record runs out of data 100 bytes early. By then the 100-byte buffer
    // has filled many times and the first write has failed.
    std::string cut = Compress(records.substr(0, records.size() - 100));
    std::vector<uint8_t> patch = Bytes(Header(newsize) + cut);
    MemoryReader patchReader(patch);
    OffsetReader old(oldBytes);
    CountingWriter out(
        Status::SystemError("write new: no space left on device", ENOSPC));
    ::testing::internal::CaptureStderr();
    Status s = Patch(old, out, patchReader, engine);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.message(), "bspatch failed with code -1");
    EXPECT_EQ(out.calls, 1);  // no write after the failed one
  }
}

}  // namespace
}  // namespace vorn::patch
