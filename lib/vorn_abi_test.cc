// Programs built against the first header keep working on this shared
// library: their calls bind to the VORN_0 and VORN_0_EX versions, which read
// only the members of vorn_options that header had.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vorn/vorn.h"

namespace {

// vorn_options as the first header declared it.
struct FirstOptions {
  int threads;
  void* (*alloc)(void* opaque, size_t size);
  void (*free)(void* opaque, void* block);
  void* opaque;
  char* detail;
  size_t detail_size;
};

// The first options, followed by what a member added since would read if a
// call took them for today's.
struct FirstOptionsInMemory {
  FirstOptions options;
  uint64_t after[4];
};

}  // namespace

// The versions an old program binds to.
extern "C" {
void first_options_init(FirstOptions*);
int first_make_buffer(const void*, size_t, const void*, size_t, void**, size_t*,
                      const FirstOptions*);
int first_apply(const void*, size_t, const void*, size_t, void*, size_t,
                const FirstOptions*);
int first_apply_file_ex(const char*, const char*, const char*, unsigned,
                        vorn_file_error*, const FirstOptions*);
}
__asm__(".symver first_options_init,vorn_options_init@VORN_0");
__asm__(".symver first_make_buffer,vorn_make_buffer@VORN_0");
__asm__(".symver first_apply,vorn_apply@VORN_0");
__asm__(".symver first_apply_file_ex,vorn_apply_file_ex@VORN_0_EX");

namespace {

constexpr uint64_t kPoison = 1;  // as max_new_size: fails every apply

TEST(VornAbi, FirstHeaderCallsReadOnlyTheFirstMembers) {
  FirstOptionsInMemory memory;
  std::memset(&memory, 0xab, sizeof memory);
  first_options_init(&memory.options);
  EXPECT_EQ(memory.options.threads, 0);
  EXPECT_EQ(memory.options.detail, nullptr);
  for (uint64_t word : memory.after) EXPECT_EQ(word, 0xababababababababULL);
  for (uint64_t& word : memory.after) word = kPoison;

  char detail[128] = "untouched";
  memory.options.detail = detail;
  memory.options.detail_size = sizeof detail;
  const std::string old_text = "the first version of a file";
  const std::string new_text = "the second version of the file";
  void* patch = nullptr;
  size_t patch_size = 0;
  ASSERT_EQ(
      first_make_buffer(old_text.data(), old_text.size(), new_text.data(),
                        new_text.size(), &patch, &patch_size, &memory.options),
      VORN_OK);
  std::vector<char> out(new_text.size());
  EXPECT_EQ(first_apply(old_text.data(), old_text.size(), patch, patch_size,
                        out.data(), out.size(), &memory.options),
            VORN_OK)
      << detail;
  EXPECT_EQ(std::string(out.begin(), out.end()), new_text);
  EXPECT_STREQ(detail, "");

  // The same bytes, read as today's options, carry a limit.
  vorn_options today;
  static_assert(sizeof today <= sizeof memory);
  std::memcpy(&today, &memory, sizeof today);
  EXPECT_EQ(vorn_apply(old_text.data(), old_text.size(), patch, patch_size,
                       out.data(), out.size(), &today),
            VORN_ERROR_TOO_LARGE);

  char dir[] = "/tmp/vorn-abi-test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = dir;
  auto put = [](const std::string& path, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fwrite(data, 1, size, f), size);
    std::fclose(f);
  };
  put(base + "/old", old_text.data(), old_text.size());
  put(base + "/patch", patch, patch_size);
  vorn_free(patch);
  vorn_file_error error;
  EXPECT_EQ(
      first_apply_file_ex((base + "/old").c_str(), (base + "/new").c_str(),
                          (base + "/patch").c_str(), VORN_FILE_REPLACE, &error,
                          &memory.options),
      VORN_OK)
      << detail;
  for (const char* name : {"/old", "/patch", "/new"}) {
    std::remove((base + name).c_str());
  }
  rmdir(dir);
}

}  // namespace
