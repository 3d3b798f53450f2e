#include "internal/bz2/parallel_bz2_writer.h"

#include <bzlib.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>

#include "bsdiff/processors.h"

namespace vorn::bz2 {

namespace {

constexpr uint64_t kEndMagic = 0x177245385090;  // 48 bits
constexpr size_t kPiece = 64 * 1024;            // decoded input per call

// The `n` (<= 64) bits of `p` from bit `pos` on, the first one highest.
uint64_t Bits(const uint8_t* p, uint64_t pos, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++, pos++) {
    v = (v << 1) | ((p[pos >> 3] >> (7 - (pos & 7))) & 1);
  }
  return v;
}

// Appends the coded form of the run `ch` x `len` (1..255) at `out`: up to
// three bytes as they are, a longer run as four bytes and the count beyond.
inline uint8_t* PutRun(uint8_t* out, uint8_t ch, int len) {
  if (len < 4) {
    for (int i = 0; i < len; i++) *out++ = ch;
    return out;
  }
  out[0] = out[1] = out[2] = out[3] = ch;
  out[4] = static_cast<uint8_t>(len - 4);
  return out + 5;
}

// How many bytes from p on, before `end`, hold `ch`: eight at a time, the
// first that differs being the lowest set byte of the difference on a
// little-endian machine and the highest otherwise.
inline size_t SameBytes(const uint8_t* p, const uint8_t* end, uint8_t ch) {
  const uint64_t pattern = 0x0101010101010101ull * ch;
  const uint8_t* q = p;
  for (; end - q >= 8; q += 8) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    const uint64_t d = w ^ pattern;
    if (d != 0) {
      if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
        return (q - p) + (__builtin_ctzll(d) >> 3);
      } else {
        return (q - p) + (__builtin_clzll(d) >> 3);
      }
    }
  }
  while (q < end && *q == ch) q++;
  return q - p;
}

// libbz2's state: two arrays of 4 bytes per block byte, and its tables.
uint64_t CompressorBytes(int level) {
  return 8 * 100000 * static_cast<uint64_t>(level) + (uint64_t{512} << 10);
}

}  // namespace

int ParallelBz2Writer::DefaultThreads(int level) {
  return ThreadsFor(level, available_processors());
}

int ParallelBz2Writer::ThreadsFor(int level, int cpus) {
  if (cpus <= 1) return 0;
  const size_t state = 8 * 100000 * static_cast<size_t>(level);
  const int by_memory = static_cast<int>(kStateBudget / state);
  return std::max(1, std::min({cpus, kMaxThreads, by_memory}));
}

uint64_t ParallelBz2Writer::MemoryNeed(int level, int threads) {
  const uint64_t n = 100000 * static_cast<uint64_t>(level);
  const uint64_t compressor = CompressorBytes(level);
  // The coded block, and the compressed one with what its growth copies.
  const uint64_t block = n + 2 * (n + n / 16 + 1024) + kPiece;
  const uint64_t t = threads > 0 ? static_cast<uint64_t>(threads) : 0;
  // The caller's thread compresses only where no thread was started.
  return (t > 0 ? t : 1) * compressor + (t + 2) * block;
}

ParallelBz2Writer::ParallelBz2Writer(Writer& sink, int level, int threads)
    : sink_(sink),
      level_(level),
      threads_wanted_(threads < 0 ? DefaultThreads(level) : threads),
      max_blocks_(threads_wanted_ + 1),
      block_max_(100000 * static_cast<size_t>(level) - 19),
      inline_(threads_wanted_ == 0) {}

ParallelBz2Writer::~ParallelBz2Writer() { Stop(/*abandon=*/true); }

void ParallelBz2Writer::Store(uint8_t ch, int len) {
  cur_->size =
      PutRun(cur_->data.get() + cur_->size, ch, len) - cur_->data.get();
}

Status ParallelBz2Writer::Write(std::span<const uint8_t> src, size_t* n) {
  *n = 0;
  if (failed_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mu_);
    return error_;
  }
  if (closed_) return Status::Internal("bzip2: write after close");
  if (src.empty()) return Status();
  if (cur_ == nullptr) {
    if (Status s = NextBlock()) return s;
  }
  // libbz2 checks for a full block before it takes each byte, and once more
  // when the input runs out; the run it is in then begins the next block.
  const uint8_t* p = src.data();
  const uint8_t* const end = p + src.size();
  int ch = run_ch_;
  int len = run_len_;
  while (p < end) {
    if (cur_->size >= block_max_) {
      run_ch_ = ch;
      run_len_ = len;
      if (Status s = Hand(/*last=*/false)) return s;
      if (Status s = NextBlock()) return s;
    }
    // A byte stores at most one run of five bytes, so this stretch cannot
    // fill the block before its last byte.
    size_t take = std::max<size_t>(1, (block_max_ - cur_->size) / 5);
    const uint8_t* stop = p + std::min<size_t>(take, end - p);
    uint8_t* out = cur_->data.get() + cur_->size;
    while (p < stop) {
      const int c = *p;
      if (c != ch) {
        if (len > 0) out = PutRun(out, static_cast<uint8_t>(ch), len);
        ch = c;
        len = 1;
        p++;
        continue;
      }
      // The run goes on (the zeros of the records' matches run long): each
      // 255 bytes of it are a run of their own, and the rest goes on.
      const size_t more = SameBytes(p, stop, static_cast<uint8_t>(ch));
      p += more;
      len += static_cast<int>(more % 255);
      for (size_t full = more / 255; full > 0; full--) {
        out = PutRun(out, static_cast<uint8_t>(ch), 255);
      }
      if (len > 255) {
        out = PutRun(out, static_cast<uint8_t>(ch), 255);
        len -= 255;
      }
    }
    cur_->size = out - cur_->data.get();
  }
  run_ch_ = ch;
  run_len_ = len;
  if (cur_->size >= block_max_) {
    if (Status s = Hand(/*last=*/false)) return s;
    if (Status s = NextBlock()) return s;
  }
  *n = src.size();
  return Status();
}

Status ParallelBz2Writer::Hand(bool last) {
  Job job{handed_++, std::move(cur_)};
  // The last block, with no thread yet, is the only one: a thread would only
  // wait for it.
  const bool here = inline_ || (last && threads_.empty());
  if (!here && static_cast<int>(threads_.size()) < threads_wanted_) {
    try {
      threads_.emplace_back(&ParallelBz2Writer::Run, this);
    } catch (const std::system_error&) {
      if (threads_.empty()) inline_ = true;
    }
  }
  if (here || inline_) {
    std::unique_lock lock = CompressAndDeliver(job);
    return error_;
  }
  std::lock_guard lock(mu_);
  if (failed_) return error_;
  queue_.push_back(std::move(job));
  work_.notify_one();
  return Status();
}

Status ParallelBz2Writer::NextBlock() {
  std::unique_lock lock(mu_);
  room_.wait(lock, [this] {
    return failed_ || handed_ - written_ < static_cast<uint64_t>(max_blocks_);
  });
  if (failed_) return error_;
  if (!free_.empty()) {
    cur_ = std::move(free_.back());
    free_.pop_back();
  } else {
    cur_ = std::make_unique<Coded>();
    cur_->data.reset(new uint8_t[100000 * static_cast<size_t>(level_)]);
    Hold(100000 * static_cast<uint64_t>(level_));
  }
  return Status();
}

void ParallelBz2Writer::Hold(uint64_t bytes) {
  const uint64_t now =
      held_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  uint64_t seen = held_peak_.load(std::memory_order_relaxed);
  while (now > seen && !held_peak_.compare_exchange_weak(seen, now)) {
  }
}

// The new buffer is counted before the old one is given back: a vector
// that grows holds both while it copies.
void ParallelBz2Writer::Resized(size_t* counted, size_t now) {
  if (now == *counted) return;
  Hold(now);
  Release(*counted);
  *counted = now;
}

Status ParallelBz2Writer::Compress(const Coded& coded, Packed* out) {
  // The compressor and its piece of decoded input, while it works.
  const uint64_t working = CompressorBytes(level_) + kPiece;
  Hold(working);
  struct Done {
    ParallelBz2Writer* w;
    uint64_t bytes;
    ~Done() { w->Release(bytes); }
  } done{this, working};
  bz_stream strm;
  std::memset(&strm, 0, sizeof strm);
  int rc = BZ2_bzCompressInit(&strm, level_, 0, 0);
  if (rc != BZ_OK) return CompressError(rc);
  std::vector<uint8_t>& z = out->stream;
  size_t counted = z.capacity();  // as the Packed gives it back
  // Records compress well as a rule: the output grows as it needs to, up to
  // what a block of noise takes.
  const size_t most = coded.size + coded.size / 16 + 1024;
  z.resize(std::min(most, kPiece));
  Resized(&counted, z.capacity());
  size_t produced = 0;
  std::unique_ptr<uint8_t[]> piece(new uint8_t[kPiece]);
  const uint8_t* in = coded.data.get();
  size_t i = 0;
  int last = -1, same = 0;
  bool finished = false;
  // The block's input, decoded piece by piece, goes in with BZ_RUN and its
  // last piece with BZ_FINISH: the compressor ends no block on the way, as
  // the block is not full before its last byte.
  while (!finished) {
    size_t m = 0;
    while (i < coded.size && m + 256 <= kPiece) {
      const uint8_t b = in[i++];
      if (same == 4) {
        std::memset(piece.get() + m, last, b);
        m += b;
        same = 0;
        continue;
      }
      if (b == last) {
        same++;
      } else {
        last = b;
        same = 1;
      }
      piece[m++] = b;
    }
    const int action = i == coded.size ? BZ_FINISH : BZ_RUN;
    strm.next_in = reinterpret_cast<char*>(piece.get());
    strm.avail_in = static_cast<unsigned>(m);
    for (;;) {
      if (z.size() - produced < 4096) {
        z.resize(std::max(std::min(most, 2 * z.size()), produced + kPiece));
        Resized(&counted, z.capacity());
      }
      strm.next_out = reinterpret_cast<char*>(z.data() + produced);
      strm.avail_out = static_cast<unsigned>(z.size() - produced);
      rc = BZ2_bzCompress(&strm, action);
      produced = z.size() - strm.avail_out;
      if (action == BZ_RUN) {
        if (rc != BZ_RUN_OK) break;
        if (strm.avail_in == 0) break;
      } else {
        if (rc == BZ_STREAM_END) finished = true;
        if (rc != BZ_FINISH_OK) break;
      }
    }
    if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK && rc != BZ_STREAM_END) {
      BZ2_bzCompressEnd(&strm);
      return CompressError(rc);
    }
  }
  BZ2_bzCompressEnd(&strm);
  z.resize(produced);

  // "BZh" and the level, the block (its 48-bit magic, its 32-bit checksum,
  // its bits), the 48-bit end magic, the stream's checksum (the block's own
  // for one block), zero bits to the byte.
  const uint64_t bits = 8 * static_cast<uint64_t>(produced);
  if (produced < 24) return CompressError(BZ_SEQUENCE_ERROR);
  const uint8_t* p = z.data();
  out->crc = static_cast<uint32_t>(Bits(p, 80, 32));
  for (int pad = 0; pad < 8; pad++) {
    if ((p[produced - 1] & ((1u << pad) - 1)) != 0) break;
    const uint64_t tail = bits - pad;
    if (Bits(p, tail - 80, 48) == kEndMagic &&
        Bits(p, tail - 32, 32) == out->crc) {
      out->bit_begin = 32;
      out->bit_end = tail - 80;
      return Status();
    }
  }
  return Status::Internal("bzip2: a block did not compress as one block");
}

void ParallelBz2Writer::Deliver(uint64_t index, Status s,
                                std::unique_ptr<Packed> packed,
                                std::unique_lock<std::mutex>& lock) {
  if (abandon_ || failed_) return;
  if (s) return Fail(s);
  done_[index] = std::move(packed);
  if (writing_) return;  // the thread that writes takes it in turn
  writing_ = true;
  while (!failed_ && !abandon_) {
    auto it = done_.find(written_);
    if (it == done_.end()) break;
    std::unique_ptr<Packed> next = std::move(it->second);
    done_.erase(it);
    const bool first = written_ == 0;
    lock.unlock();
    if (first) {
      out_.assign({'B', 'Z', 'h', static_cast<uint8_t>('0' + level_)});
    } else {
      out_.clear();
    }
    Status w = Emit(*next);
    next.reset();
    lock.lock();
    if (w) {
      Fail(w);
      break;
    }
    written_++;
    room_.notify_all();
  }
  writing_ = false;
}

Status ParallelBz2Writer::Emit(const Packed& p) {
  const uint64_t nbits = p.bit_end - p.bit_begin;
  const uint8_t* src = p.stream.data() + p.bit_begin / 8;  // a whole byte
  const size_t full = nbits / 8;
  const int rest = static_cast<int>(nbits % 8);
  size_t o = out_.size();
  out_.resize(o + full + 1);
  Resized(&out_counted_, out_.capacity());
  uint8_t* dst = out_.data() + o;
  const int s = acc_bits_;
  if (s == 0) {
    std::memcpy(dst, src, full);
    dst += full;
  } else {
    uint8_t acc = acc_;
    for (size_t i = 0; i < full; i++) {
      *dst++ = acc | static_cast<uint8_t>(src[i] >> s);
      acc = static_cast<uint8_t>(src[i] << (8 - s));
    }
    acc_ = acc;
  }
  if (rest > 0) {
    const uint8_t b = src[full] & static_cast<uint8_t>(0xFF << (8 - rest));
    if (s + rest >= 8) {
      *dst++ = acc_ | static_cast<uint8_t>(b >> s);
      acc_ = static_cast<uint8_t>(b << (8 - s));
    } else {
      acc_ |= static_cast<uint8_t>(b >> s);
    }
    acc_bits_ = (s + rest) % 8;
  }
  out_.resize(dst - out_.data());
  combined_crc_ = ((combined_crc_ << 1) | (combined_crc_ >> 31)) ^ p.crc;
  size_t written;
  return sink_.Write(out_, &written);
}

void ParallelBz2Writer::Fail(Status s) {
  if (!failed_) {
    error_ = s;
    failed_.store(true, std::memory_order_release);
    queue_.clear();  // never compressed now
    done_.clear();
  }
  room_.notify_all();
}

void ParallelBz2Writer::Run() {
  // A name for the tools that show time by thread (bench/threads.sh).
  (void)pthread_setname_np(pthread_self(), "vorn-bz2");
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      work_.wait(lock,
                 [this] { return abandon_ || draining_ || !queue_.empty(); });
      if (abandon_ || queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    CompressAndDeliver(job);
  }
}

std::unique_lock<std::mutex> ParallelBz2Writer::CompressAndDeliver(Job& job) {
  auto packed = std::make_unique<Packed>(this);
  Status s = Compress(*job.coded, packed.get());
  std::unique_lock lock(mu_);
  job.coded->size = 0;
  free_.push_back(std::move(job.coded));
  Deliver(job.index, s, std::move(packed), lock);
  return lock;
}

void ParallelBz2Writer::Stop(bool abandon) {
  {
    std::lock_guard lock(mu_);
    if (abandon) {
      abandon_ = true;
    } else {
      draining_ = true;
    }
  }
  work_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

Status ParallelBz2Writer::Close() {
  if (closed_) {
    std::lock_guard lock(mu_);
    return error_;
  }
  closed_ = true;
  if (!failed_ && run_len_ == 0) {
    // Nothing was written: no block, no thread.
    size_t written;
    if (Status s = sink_.Write(kEmptyStream, &written)) {
      std::lock_guard lock(mu_);
      Fail(s);
    }
  } else if (!failed_) {
    // libbz2 stores the run it is in into the last block.
    Store(static_cast<uint8_t>(run_ch_), run_len_);
    (void)Hand(/*last=*/true);  // a failure is in error_
    std::unique_lock lock(mu_);
    room_.wait(lock, [this] { return failed_ || written_ == handed_; });
  }
  Stop(/*abandon=*/failed_);
  if (!failed_ && run_len_ > 0) {
    // The threads are gone; the output is this thread's.
    out_.clear();
    uint64_t tail[2] = {kEndMagic, combined_crc_};
    int widths[2] = {48, 32};
    for (int k = 0; k < 2; k++) {
      for (int i = widths[k] - 1; i >= 0; i--) {
        acc_ |= static_cast<uint8_t>(((tail[k] >> i) & 1) << (7 - acc_bits_));
        if (++acc_bits_ == 8) {
          out_.push_back(acc_);
          acc_ = 0;
          acc_bits_ = 0;
        }
      }
    }
    if (acc_bits_ > 0) out_.push_back(acc_);
    Resized(&out_counted_, out_.capacity());
    size_t written;
    if (Status s = sink_.Write(out_, &written)) {
      std::lock_guard lock(mu_);
      Fail(s);
    }
  }
  std::lock_guard lock(mu_);
  return error_;
}

}  // namespace vorn::bz2
