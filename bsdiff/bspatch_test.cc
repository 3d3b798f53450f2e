/*
 * Checks the patch engine and its integer decoder on byte streams built in memory. PutRecord
 * encodes control triples and section bytes, Apply runs them through bspatch, and the returned
 * status, output and log of read counts are compared with expected values. The log matters as much
 * as the output, because it shows which reads were made before a failure and how a long section
 * was split. The long-section test bypasses Apply and supplies its own buffer and read callback.
 */
#include "bsdiff/bspatch.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bsdiff/record.h"

namespace {

// A record stream in memory that logs the count of every read call.
struct MemoryStream {
  std::vector<uint8_t> data;
  size_t pos = 0;
  bool touch = true;  // false: accept reads without writing the destination
  std::vector<int32_t> reads;

  // The returned record points back at this object, so the object must stay in place and outlive
  // it.
  bspatch_stream Stream() { return bspatch_stream{this, &Read}; }

  static int32_t Read(const bspatch_stream* stream, void* buffer,
                      int32_t length) {
    auto* self = static_cast<MemoryStream*>(stream->opaque);
    // Logged before the checks, so a read that fails still appears in the log.
    self->reads.push_back(length);
    if (!self->touch) return 0;
    // The sign test comes first because a negative length would turn into a huge size_t. The
    // subtraction cannot wrap, since pos only advances past bytes known to exist. A short read
    // fails without writing a partial result.
    if (length < 0 ||
        self->data.size() - self->pos < static_cast<size_t>(length)) {
      return -1;
    }
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (length > 0) std::memcpy(buffer, self->data.data() + self->pos, length);
    self->pos += length;
    return 0;
  }
};

// Writes the magnitude in little-endian order with the sign in the top bit of the last byte: -300
// becomes 2C 01 00 00 00 00 00 80. Negating in unsigned arithmetic avoids overflow for INT64_MIN,
// though that value's magnitude does not fit in the 63 bits available.
void PutInt(std::vector<uint8_t>* out, int64_t x) {
  uint64_t mag =
      x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
  for (int i = 0; i < 8; i++)
    out->push_back(static_cast<uint8_t>(mag >> (8 * i)));
  if (x < 0) out->back() |= 0x80;
}

// `bytes` holds the add section followed directly by the copy section. Its length is not checked
// against the counts, which lets tests build truncated or oversized records.
void PutRecord(std::vector<uint8_t>* out, int64_t add, int64_t copy,
               int64_t seek, const std::string& bytes) {
  PutInt(out, add);
  PutInt(out, copy);
  PutInt(out, seek);
  out->insert(out->end(), bytes.begin(), bytes.end());
}

struct Result {
  int32_t rc;
  std::string out;
  std::vector<int32_t> reads;
};

Result Apply(const std::string& old, size_t newsize,
             const std::vector<uint8_t>& records) {
  MemoryStream ms;
  ms.data = records;
  bspatch_stream stream = ms.Stream();
  // Zero filling makes bytes the engine never wrote show up as '\0' in the expected output of
  // failing cases.
  std::string out(newsize, '\0');
  int32_t rc = bspatch(reinterpret_cast<const uint8_t*>(old.data()),
                       static_cast<int64_t>(old.size()),
                       reinterpret_cast<uint8_t*>(out.data()),
                       static_cast<int64_t>(newsize), &stream);
  return {rc, out, ms.reads};
}

TEST(OfftinTest, DecodesSignMagnitude) {
  struct Case {
    std::vector<uint8_t> bytes;
    int64_t value;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {{0x2C, 0x01, 0, 0, 0, 0, 0, 0}, 300},
      {{0x2C, 0x01, 0, 0, 0, 0, 0, 0x80}, -300},
      {{0x01, 0, 0, 0, 0, 0, 0, 0x80}, -1},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, INT64_MAX},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -INT64_MAX},
      {{0, 0, 0, 0, 0, 0, 0, 0x80}, 0},  // negative zero
  };
  for (const Case& c : cases) EXPECT_EQ(offtin(c.bytes.data()), c.value);
}

// The first record adds 0, 0, 1 to "ABC" for "ABD" and copies "xy". The old position is then 3 + 1
// = 4, so the second record adds to "EF", where 'F' + 0xFF wraps modulo 256 to 'E'.
TEST(BspatchTest, WorkedExample) {
  std::vector<uint8_t> records;
  PutRecord(&records, 3, 2, 1, std::string("\x00\x00\x01", 3) + "xy");
  PutRecord(&records, 2, 0, 0, std::string("\x00\xFF", 2));
  Result r = Apply("ABCDEF", 7, records);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "ABDxyEE");
  // Five reads per record, empty sections included.
  EXPECT_EQ(r.reads, (std::vector<int32_t>{8, 8, 8, 3, 2, 8, 8, 8, 2, 0}));
}

TEST(BspatchTest, EdgeCases) {
  auto recs = [](std::initializer_list<
                  std::tuple<int64_t, int64_t, int64_t, std::string>>
                     list) {
    std::vector<uint8_t> out;
    for (auto& [a, c, s, b] : list) PutRecord(&out, a, c, s, b);
    return out;
  };
  // For failures, `out` pins down the partial output: an add section completed before a bad copy
  // count stays in place. In the wrapping case, two seeks of INT64_MAX plus 2 total 2^64, which
  // brings the old position back to 0.
  struct Case {
    const char* name;
    std::string old;
    size_t newsize;
    std::vector<uint8_t> records;
    int32_t rc;
    std::string out;
  } cases[] = {
      {"empty old: add bytes taken as they are", "", 4,
       recs({{2, 2, 5, "...."}}), 0, "...."},
      {"seek before the start", "abcd", 4,
       recs({{0, 0, -2, ""}, {4, 0, 0, std::string(4, '\0')}}), 0,
       std::string("\0\0ab", 4)},
      {"seek past the end", "abcd", 3,
       recs({{0, 0, 3, ""}, {3, 0, 0, std::string(3, '\1')}}), 0,
       std::string("e\1\1", 3)},
      {"control-only record moves the old position", "abcdef", 2,
       recs({{0, 0, 4, ""}, {2, 0, 0, std::string(2, '\0')}}), 0, "ef"},
      {"section ends exactly at the end", "", 3, recs({{1, 2, 0, "abc"}}), 0,
       "abc"},
      {"surplus after the last record is not read", "", 2,
       recs({{0, 2, 0, "ab"}, {5, 5, 5, "zzzzzzzzzz"}}), 0, "ab"},
      {"add one byte too long", "", 3, recs({{4, 0, 0, "abcd"}}), -1,
       std::string(3, '\0')},
      {"copy one byte too long", "", 3, recs({{1, 3, 0, "abcd"}}), -1,
       std::string("a\0\0", 3)},
      {"negative add", "abc", 3, recs({{-1, 0, 0, ""}}), -1,
       std::string(3, '\0')},
      {"negative copy", "abc", 3, recs({{1, -1, 0, "\1"}}), -1,
       std::string("b\0\0", 3)},
      {"ends inside a control triple", "", 3, std::vector<uint8_t>(12, 0), -1,
       std::string(3, '\0')},
      {"ends inside the add bytes", "", 3, recs({{3, 0, 0, "a"}}), -1,
       std::string(3, '\0')},
      {"ends inside the copy bytes", "", 3, recs({{1, 2, 0, "ab"}}), -1,
       std::string("a\0\0", 3)},
      {"seek near the limits wraps harmlessly", "abc", 2,
       recs({{0, 0, INT64_MAX, ""},
             {0, 0, INT64_MAX, ""},
             {0, 0, 2, ""},
             {2, 0, 0, std::string(2, '\0')}}),
       0, "ab"},
  };
  for (const Case& c : cases) {
    Result r = Apply(c.old, c.newsize, c.records);
    EXPECT_EQ(r.rc, c.rc) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

TEST(BspatchTest, TooLongSectionFailsBeforeReadingIt) {
  std::vector<uint8_t> records;
  PutRecord(&records, 4, 0, 0, "abcd");
  Result r = Apply("", 3, records);
  EXPECT_EQ(r.rc, -1);
  // Only the control triple is read; the count 4 is rejected against the 3 bytes of room before
  // any section read could write past the output.
  EXPECT_EQ(r.reads, (std::vector<int32_t>{8, 8, 8}));
}

TEST(BspatchTest, EmptyNewFileReadsNothing) {
  Result r = Apply("abc", 0, {1, 2, 3});
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(r.reads.empty());
}

TEST(BspatchTest, LongSectionIsReadInChunks) {
  // 2^31 + 5 bytes of address space that is never touched: the stream
  // accepts every read without writing.
  const int64_t newsize = (int64_t{1} << 31) + 5;
  void* mem = mmap(nullptr, newsize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  std::vector<uint8_t> triple;
  PutInt(&triple, 0);
  PutInt(&triple, newsize);
  PutInt(&triple, 0);
  MemoryStream ms;
  ms.data = triple;
  bspatch_stream stream = ms.Stream();
  // Let the control triple come from memory, then stop touching.
  struct Wrapper {
    static int32_t Read(const bspatch_stream* s, void* buf, int32_t len) {
      auto* self = static_cast<MemoryStream*>(s->opaque);
      // Three logged reads mean the triple is complete, so this takes effect on the fourth call,
      // the empty add section.
      if (self->reads.size() == 3) self->touch = false;
      return MemoryStream::Read(s, buf, len);
    }
  };
  stream.read = &Wrapper::Read;
  EXPECT_EQ(bspatch(nullptr, 0, static_cast<uint8_t*>(mem), newsize, &stream),
            0);
  // The 0 is the empty add section. The copy section then splits into 2^31 - 1 bytes and the
  // remaining 6.
  EXPECT_EQ(ms.reads, (std::vector<int32_t>{8, 8, 8, 0, INT32_MAX, 6}));
  munmap(mem, newsize);
}

}  // namespace
