// Sections longer than a 32-bit count, through both programs: the engines
// must write and read them in several calls. Needs about 7 GB of disk under
// the temporary directory and 5 GB of memory; registered only with
// -DVORN_LARGE_TESTS=ON and run with `ctest -L large`.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/program_runner.h"

namespace vorn::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Past INT32_MAX by some 50 MB, and not a multiple of any block size.
constexpr uint64_t kLength = 2'200'000'003;
constexpr size_t kBlock = 4096;

// The new file: every 4 KiB block starts with its own index, so a section
// read to the wrong place, or a piece of it lost or repeated, shows; the rest
// is zeros, which bzip2 packs quickly.
void Fill(uint64_t offset, uint8_t* dst, size_t n) {
  std::memset(dst, 0, n);
  uint64_t first = offset / kBlock;
  for (uint64_t b = first; b * kBlock < offset + n; b++) {
    for (int i = 0; i < 8; i++) {
      uint64_t at = b * kBlock + static_cast<uint64_t>(i);
      if (at >= offset && at < offset + n) {
        dst[at - offset] = static_cast<uint8_t>((b + 1) >> (8 * i));
      }
    }
  }
}

constexpr size_t kChunk = 16 << 20;

void WriteExpected(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  Bytes buf(kChunk);
  for (uint64_t off = 0; off < kLength; off += kChunk) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, kLength - off));
    Fill(off, buf.data(), n);
    ASSERT_EQ(std::fwrite(buf.data(), 1, n, f), n);
  }
  ASSERT_EQ(std::fclose(f), 0);
}

// Compares the file with the expected contents, with `old` added to the
// first bytes (mod 256) as a record's add section over it would.
void ExpectRebuilt(const std::string& path, const Bytes& old = {}) {
  ASSERT_EQ(std::filesystem::file_size(path), kLength);
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  Bytes want(kChunk), got(kChunk);
  for (uint64_t off = 0; off < kLength; off += kChunk) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, kLength - off));
    Fill(off, want.data(), n);
    if (off == 0) {
      for (size_t i = 0; i < old.size(); i++) want[i] += old[i];
    }
    ASSERT_EQ(std::fread(got.data(), 1, n, f), n);
    ASSERT_EQ(std::memcmp(want.data(), got.data(), n), 0)
        << "first difference in the " << kChunk << " bytes at " << off;
  }
  std::fclose(f);
}

// Writes a patch of one record whose add section is the whole new file:
// the add bytes are the expected bytes, so where they lie over `old` the
// rebuilt file differs from them by the old bytes.
void WriteAddPatch(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  Bytes head = PatchHeader(kLength);
  ASSERT_EQ(std::fwrite(head.data(), 1, head.size(), f), head.size());

  bz_stream strm;
  std::memset(&strm, 0, sizeof strm);
  ASSERT_EQ(BZ2_bzCompressInit(&strm, 6, 0, 0), BZ_OK);
  Bytes out(1 << 20);
  auto pump = [&](int action) {
    int rc;
    do {
      strm.next_out = reinterpret_cast<char*>(out.data());
      strm.avail_out = static_cast<unsigned>(out.size());
      rc = BZ2_bzCompress(&strm, action);
      ASSERT_TRUE(rc == BZ_RUN_OK || rc == BZ_FINISH_OK || rc == BZ_STREAM_END);
      size_t n = out.size() - strm.avail_out;
      ASSERT_EQ(std::fwrite(out.data(), 1, n, f), n);
    } while (action == BZ_RUN ? strm.avail_in > 0 : rc != BZ_STREAM_END);
  };
  Bytes ctrl;
  PutRecordInt(&ctrl, static_cast<int64_t>(kLength));
  PutRecordInt(&ctrl, 0);
  PutRecordInt(&ctrl, 0);
  strm.next_in = reinterpret_cast<char*>(ctrl.data());
  strm.avail_in = static_cast<unsigned>(ctrl.size());
  pump(BZ_RUN);
  Bytes buf(kChunk);
  for (uint64_t off = 0; off < kLength; off += kChunk) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, kLength - off));
    Fill(off, buf.data(), n);
    strm.next_in = reinterpret_cast<char*>(buf.data());
    strm.avail_in = static_cast<unsigned>(n);
    pump(BZ_RUN);
  }
  pump(BZ_FINISH);
  BZ2_bzCompressEnd(&strm);
  ASSERT_EQ(std::fclose(f), 0);
}

class LargeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct statvfs vfs;
    ASSERT_EQ(statvfs(dir_.path().c_str(), &vfs), 0);
    uint64_t free_bytes = uint64_t{vfs.f_bavail} * vfs.f_frsize;
    if (free_bytes < 7 * kLength / 2) {
      GTEST_SKIP() << "needs " << 7 * kLength / 2 << " bytes of disk under "
                   << dir_.path() << ", " << free_bytes << " free";
    }
  }

  RunResult Run(const std::string& program,
                const std::vector<std::string>& args) {
    RunOptions o;
    o.cwd = dir_.path();
    return RunProgram(program, args, o);
  }
  std::string P(const std::string& name) { return dir_.File(name); }

  TempDir dir_;
};

TEST_F(LargeTest, CopySectionOverTwoGiBBothWays) {
  // With an empty old file the whole new file is one copy section.
  WriteFile(P("old"), Bytes{});
  ASSERT_NO_FATAL_FAILURE(WriteExpected(P("new")));
  RunResult made = Run(VornmakePath(), {"old", "new", "patch"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.err, "");
  std::filesystem::remove(P("new"));

  RunResult mended = Run(VornmendPath(), {"old", "rebuilt", "patch"});
  ASSERT_EQ(mended.status, 0) << mended.err;
  EXPECT_EQ(
      StripLogStamps(mended.err),
      "Going to create a file of " + std::to_string(kLength) + " bytes.\n");
  ExpectRebuilt(P("rebuilt"));
}

TEST_F(LargeTest, AddSectionOverTwoGiB) {
  // One add section over all of the new file, the first bytes of it over a
  // short old file and the rest past its end.
  Bytes old = {1, 2, 3, 250, 0, 7};
  WriteFile(P("old"), old);
  ASSERT_NO_FATAL_FAILURE(WriteAddPatch(P("patch")));
  RunResult mended = Run(VornmendPath(), {"old", "rebuilt", "patch"});
  ASSERT_EQ(mended.status, 0) << mended.err;
  ExpectRebuilt(P("rebuilt"), old);
}

}  // namespace
}  // namespace vorn::testing
