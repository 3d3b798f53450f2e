// The threaded bzip2 reader against the plain one, on arbitrary bytes and on
// streams of several blocks built from the input and then damaged, cut or
// read through a failing source: every read call must give the same count,
// the same bytes and the same outcome.
#include <bzlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "internal/base/stream.h"
#include "internal/bz2/bz2_blocks.h"
#include "internal/bz2/bz2_reader.h"
#include "internal/bz2/threaded_bz2_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vorn::Status;

// Delivers at most `step` bytes a call; fails once `fail_at` are out.
class Source : public vorn::Reader {
 public:
  Source(const Bytes& data, size_t step, size_t fail_at)
      : data_(data), step_(step), fail_at_(fail_at) {}
  Status Read(std::span<uint8_t> dst, size_t* n) override {
    *n = 0;
    // Tested before the end of the data, so when fail_at_ equals the data's length the caller gets
    // the error and not ErrEOF.
    if (pos_ >= fail_at_)
      return Status::SystemError("read patch: i/o error", EIO);
    // Neither subtraction can wrap: pos_ never passes the data's end, and the check above keeps it
    // below fail_at_. With large buffers, a step of 36 and fail_at_ 150, four full reads are
    // followed by one of 6 and then the error.
    size_t take =
        std::min({dst.size(), step_, data_.size() - pos_, fail_at_ - pos_});
    std::copy_n(data_.begin() + pos_, take, dst.begin());
    pos_ += take;
    *n = take;
    // The end comes alone, on a call that delivers nothing; the last bytes go out with an ok
    // status.
    return take == 0 && pos_ == data_.size() ? vorn::ErrEOF : Status();
  }

 private:
  // A reference: the bytes must outlive the source and stay unchanged while it is read.
  const Bytes& data_;
  size_t step_, fail_at_, pos_ = 0;
};

// Logs the count and outcome of each call as text, so that comparing two logs also compares where
// the calls split the data.
std::string Drain(vorn::Reader& r, const size_t sizes[3], Bytes* out) {
  std::string calls;
  Bytes buf;
  for (int i = 0;; i++) {
    buf.resize(sizes[i % 3]);
    size_t n = 0;
    Status s = r.Read(buf, &n);
    // Done before the status is looked at, so bytes that arrive together with an error are
    // compared too.
    out->insert(out->end(), buf.begin(), buf.begin() + n);
    calls += std::to_string(n) + ":" +
             (s == vorn::ErrEOF ? "<EOF>" : s.message()) + "\n";
    if (s) {
      // Errors and the end stick.
      s = r.Read(buf, &n);
      calls += std::to_string(n) + ":" +
               (s == vorn::ErrEOF ? "<EOF>" : s.message()) + "\n";
      return calls;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vorn::fuzz::kBz2Header;
  if (size < kBz2Header) return 0;
  const uint8_t mode = data[0];
  const Bytes payload(data + kBz2Header, data + size);
  Bytes stream;
  std::vector<uint64_t> starts;
  if (mode & vorn::fuzz::kBz2Join) {
    // Pieces of the payload, each compressed alone, joined block by block.
    const int level = data[1] % 9 + 1;
    const size_t pieces = (data[1] >> 4) + 1;
    std::vector<Bytes> parts;
    for (size_t i = 0; i < pieces; i++) {
      // Each piece ends where the next begins: 10 bytes in 3 pieces split at 3 and 6. Fewer bytes
      // than pieces leave some empty, and those are skipped.
      Bytes piece(payload.begin() + payload.size() * i / pieces,
                  payload.begin() + payload.size() * (i + 1) / pieces);
      if (piece.empty()) continue;
      unsigned len = static_cast<unsigned>(piece.size() * 2 + 1024);
      Bytes packed(len);
      if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(packed.data()), &len,
                                   reinterpret_cast<char*>(piece.data()),
                                   static_cast<unsigned>(piece.size()), level,
                                   0, 0) != BZ_OK) {
        return 0;
      }
      packed.resize(len);
      parts.push_back(packed);
    }
    if (!vorn::bz2::JoinBlocks(parts, level, &stream, &starts)) return 0;
  } else {
    stream = payload;
  }
  // Damage: a flipped bit, and the end cut off.
  const uint32_t flip = (uint32_t{data[5]} << 8) | data[6];
  if (flip != 0 && !stream.empty()) {
    // Counted from the top bit of the first byte: flip 900 in a long enough stream hits byte 112
    // with mask 0x08.
    uint64_t bit = flip % (stream.size() * 8);
    stream[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit & 7));
  }
  // The minimum keeps the subtraction from wrapping on a stream shorter than the cut.
  stream.resize(stream.size() - std::min<size_t>(stream.size(), data[7]));

  vorn::bz2::ThreadedBz2Reader::Options options;
  options.threads = 1 + ((mode >> 1) & 3);
  if (data[8] != 0 && !stream.empty()) {
    options.false_starts = {stream.size() * 8 * data[8] / 256};
  }
  // At least 1: with a step of 0 the source would deliver nothing for ever without reaching the
  // end.
  const size_t step =
      (mode & vorn::fuzz::kBz2ShortReads) ? 1 + data[4] * 7u : SIZE_MAX;
  size_t fail_at = SIZE_MAX;
  if (mode & vorn::fuzz::kBz2FailingSource) {
    // The + 1 lets the source fail after its very last byte, and keeps the divisor above zero for
    // an empty stream.
    fail_at = ((size_t{data[2]} << 8) | data[3]) % (stream.size() + 1);
  }
  // A data[4] of 200 gives 5, 2401 and 65536; no size is ever 0.
  const size_t sizes[3] = {1u + data[4] % 7, 1u + data[4] * 37u % 5000, 65536};

  Source a(stream, step, fail_at), b(stream, step, fail_at);
  vorn::bz2::Bz2Reader plain(a);
  vorn::bz2::ThreadedBz2Reader threaded(b, options);
  Bytes want, got;
  const std::string want_calls = Drain(plain, sizes, &want);
  const std::string got_calls = Drain(threaded, sizes, &got);
  if (want_calls != got_calls || want != got) {
    std::fprintf(stderr,
                 "bz2_fuzzer: the readers differ\nplain:\n%s\nthreaded:\n%s",
                 want_calls.c_str(), got_calls.c_str());
    std::abort();
  }
  if (threaded.peak_memory() > threaded.budget()) {
    std::fprintf(stderr, "bz2_fuzzer: over budget\n");
    std::abort();
  }
  return 0;
}
