#include "diff/diff.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/bz2/parallel_bz2_writer.h"
#include "internal/magic.h"
#include "patch/patch.h"

namespace vorn::diff {
namespace {

std::vector<uint8_t> Noise(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    b = static_cast<uint8_t>(seed >> 56);
  }
  return v;
}

// Accepts the first `accept` write calls, refuses the rest.
class LimitedWriter : public Writer {
 public:
  explicit LimitedWriter(int accept) : accept_(accept) {}
  Status Write(std::span<const uint8_t> src, size_t* n) override {
    calls++;
    if (calls > accept_) {
      *n = 0;
      return Status::SystemError("write p: no space left on device", ENOSPC);
    }
    data.insert(data.end(), src.begin(), src.end());
    *n = src.size();
    return Status();
  }
  int calls = 0;
  std::vector<uint8_t> data;

 private:
  int accept_;
};

std::vector<uint8_t> MakePatch(const std::vector<uint8_t>& old,
                               const std::vector<uint8_t>& now) {
  MemoryReader old_reader(old), new_reader(now);
  MemoryWriter patch;
  Status s = Diff(old_reader, new_reader, patch);
  EXPECT_FALSE(s) << s.message();
  return patch.data();
}

TEST(DiffDriverTest, PatchRebuildsTheNewFile) {
  std::vector<uint8_t> old = Noise(200000, 1);
  std::vector<uint8_t> now = old;
  for (size_t i = 0; i < now.size(); i += 997) now[i] ^= 0x5A;
  now.insert(now.begin() + 5000, old.begin(), old.begin() + 3000);

  std::vector<uint8_t> patch = MakePatch(old, now);
  ASSERT_GT(patch.size(), 28u);
  EXPECT_EQ(std::string(patch.begin(), patch.begin() + 16), "QUORLEN/BSDIFF43");
  EXPECT_EQ(std::string(patch.begin() + 24, patch.begin() + 28), "BZh6");
  EXPECT_LT(patch.size(), now.size() / 4);

  MemoryReader old_reader(old), patch_reader(patch);
  MemoryWriter rebuilt;
  ::testing::internal::CaptureStderr();
  Status s = patch::Patch(old_reader, rebuilt, patch_reader);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(s) << s.message();
  EXPECT_TRUE(rebuilt.data() == now);
}

TEST(DiffDriverTest, EmptyNewFileIsHeaderAndBareTrailer) {
  std::vector<uint8_t> patch = MakePatch(Noise(100, 2), {});
  const uint8_t trailer[] = {0x17, 0x72, 0x45, 0x38, 0x50,
                             0x90, 0x00, 0x00, 0x00, 0x00};
  ASSERT_EQ(patch.size(), 34u);
  EXPECT_EQ(std::vector<uint8_t>(patch.begin() + 16, patch.begin() + 24),
            std::vector<uint8_t>(8, 0));
  EXPECT_EQ(std::vector<uint8_t>(patch.begin() + 24, patch.end()),
            std::vector<uint8_t>(trailer, trailer + 10));
}

TEST(DiffDriverTest, WriteFailuresAtEachStage) {
  // Noise against an empty old file is one copy section, which the engine
  // writes in one call. A block and a half has its first block compressed
  // on a thread while the engine has nothing more to write; with more
  // blocks than the compressor holds at once, the engine is still
  // writing when a refused block stops it. A block reaches the file in one
  // write, the first one after the header's two.
  const size_t kBlock = 600000;
  const size_t held = bz2::ParallelBz2Writer::DefaultThreads(6) + 1;
  std::vector<uint8_t> empty;
  std::vector<uint8_t> block_and_a_half = Noise(kBlock * 3 / 2, 4);
  std::vector<uint8_t> beyond_the_queue = Noise((held + 6) * kBlock, 6);
  std::vector<uint8_t> small = Noise(1000, 5);
  struct Case {
    const char* name;
    const std::vector<uint8_t>& old;
    const std::vector<uint8_t>& now;
    int accept;
    std::string message;
  } cases[] = {
      {"magic refused", small, small, 0, "write p: no space left on device"},
      {"length refused", small, small, 1, "write p: no space left on device"},
      // Everything fits in one block, which reaches the file only at close.
      {"last block refused at close", small, small, 2,
       "write p: no space left on device"},
      {"block refused after the engine's last write", empty, block_and_a_half,
       2, "write p: no space left on device"},
      {"block refused while the engine still writes", empty, beyond_the_queue,
       2, "bsdiff failed"},
      {"fourth block refused while the engine still writes", empty,
       beyond_the_queue, 5, "bsdiff failed"},
  };
  for (const Case& c : cases) {
    MemoryReader old_reader(c.old), new_reader(c.now);
    LimitedWriter patch(c.accept);
    EXPECT_EQ(Diff(old_reader, new_reader, patch).message(), c.message)
        << c.name;
    // Nothing is written after the refusal.
    EXPECT_EQ(patch.calls, c.accept + 1) << c.name;
  }
}

}  // namespace
}  // namespace vorn::diff
