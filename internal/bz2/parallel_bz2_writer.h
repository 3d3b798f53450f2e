// A bzip2 compressor that compresses the blocks of one stream on several
// threads and writes exactly the bytes of the sequential one.
#ifndef INTERNAL_BZ2_PARALLEL_BZ2_WRITER_H_
#define INTERNAL_BZ2_PARALLEL_BZ2_WRITER_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/status.h"
#include "internal/base/stream.h"
#include "internal/bz2/bz2_writer.h"

namespace vorn::bz2 {

// Writes exactly the bytes that a Bz2Writer with the same level writes, but
// compresses its blocks on up to `threads` threads at once.
//
// libbz2 run-length codes its input as it takes it and ends a block when the
// coded bytes reach 100000 * level - 19; the run it is in the middle of then
// starts the next block. Write does that coding itself, so it knows where
// every block of the sequential stream ends, and keeps each block in its
// coded form (at most 100000 * level bytes, however long its runs). A full
// block goes to a compressor thread, which compresses exactly its bytes as a
// stream of one block; the block's bits, cut out of that stream, reach the
// sink in order, spliced bit by bit after the stream header, and Close ends
// the stream with the checksum of all blocks.
//
// At most threads + 1 blocks exist at once besides the one being filled,
// each of at most 100000 * level bytes coded and about as many compressed: a
// Write that needs another waits until the oldest is written. A thread is
// started for each full block handed over until there are `threads` (an
// input of one block is compressed at Close on the caller's thread); each holds
// a compressor of about 8 * 100000 * level bytes while it works. With
// threads == 0, or when no thread can be started, each block is compressed
// and written on the caller's thread when it is full.
//
// Each block reaches the sink in one write (the first with the stream header
// before it), the end of the stream in one more at Close. An empty input
// gives only the 10-byte end-of-stream trailer, as Bz2Writer writes it.
//
// Errors: the first failed sink write or compressor error is remembered. A
// Write that comes after a thread has hit it returns it (a write waiting for
// room wakes with it); blocks not yet written are dropped. Close compresses
// what is left, ends the stream and returns the first error of the writer's
// life, including one a thread hit after the last Write. The destructor stops
// and joins the threads without finishing the stream; a block still being
// compressed then is dropped, not written.
//
// Write and Close are for one calling thread.
class ParallelBz2Writer : public Writer {
 public:
  static constexpr int kMaxThreads = 8;
  // The compressor state all threads together may hold: 40 MiB, eight
  // compressors at level 6. Where the records are mostly new bytes that
  // do not compress (new files in a disk image), the compression is the
  // longest stage, and eight threads in place of two made vornmake take
  // 0.80 of its time on ext4-96m of bench/images.sh, 0.90 on fat-64m.
  static constexpr size_t kStateBudget = size_t{40} << 20;

  // The compressor threads for `cpus` processors at `level`: as many, at
  // most kMaxThreads and as many as kStateBudget holds (at least one), and
  // none on a single processor. DefaultThreads: for the CPUs this process
  // may run on.
  static int ThreadsFor(int level, int cpus);
  static int DefaultThreads(int level);

  // The most memory a writer at `level` with `threads` threads (0: none)
  // holds at once: a compressor on each thread (on the caller's where no
  // thread runs), and each block that may exist, coded and in its
  // compressed form (which grows by doubling, up to a sixteenth more than
  // the block).
  static uint64_t MemoryNeed(int level, int threads);

  // REQUIRES: `sink` outlives this writer; 1 <= level <= 9. A negative
  // `threads` is DefaultThreads(level).
  explicit ParallelBz2Writer(Writer& sink, int level = Bz2Writer::kDefaultLevel,
                             int threads = -1);
  ~ParallelBz2Writer() override;
  ParallelBz2Writer(const ParallelBz2Writer&) = delete;
  ParallelBz2Writer& operator=(const ParallelBz2Writer&) = delete;

  Status Write(std::span<const uint8_t> src, size_t* n) override;

  // Finishes the stream and joins the threads. Returns the first error of the
  // writer's life.
  Status Close();

  // The most the writer has held at once, by the figures of MemoryNeed: a
  // compressor for each block being compressed, each coded block, and the
  // compressed blocks and the output as far as they have grown (at most
  // MemoryNeed(level, threads)). What a run took beyond the need of fewer
  // threads.
  uint64_t held_peak() const {
    return held_peak_.load(std::memory_order_relaxed);
  }

  // The blocks that may exist at once, besides the one being filled.
  int max_blocks() const { return max_blocks_; }
  // Compressor threads started so far; for the tests.
  int threads_started() const { return static_cast<int>(threads_.size()); }

 private:
  // A block's input in libbz2's run-length code.
  struct Coded {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
  };
  // A block compressed as a stream of its own; its buffer is counted in the
  // writer's holdings while it lives.
  struct Packed {
    explicit Packed(ParallelBz2Writer* w) : writer(w) {}
    ~Packed() { writer->Release(stream.capacity()); }
    Packed(const Packed&) = delete;
    Packed& operator=(const Packed&) = delete;
    ParallelBz2Writer* writer;
    std::vector<uint8_t> stream;
    uint64_t bit_begin = 0;  // the block's bits in `stream`
    uint64_t bit_end = 0;
    uint32_t crc = 0;
  };
  struct Job {
    uint64_t index;
    std::unique_ptr<Coded> coded;
  };

  // Adds the run `ch` x `len` (1..255) to the block being filled.
  void Store(uint8_t ch, int len);
  // Hands the block being filled over to be compressed and written.
  Status Hand(bool last);
  // Gets an empty block, waiting for room; the caller's thread only.
  Status NextBlock();
  // Compresses `coded` into *out.
  Status Compress(const Coded& coded, Packed* out);
  // The writer's holdings (held_peak) grow or shrink by `bytes`; Resized
  // counts a buffer whose capacity went from *counted to `now`.
  void Hold(uint64_t bytes);
  void Release(uint64_t bytes) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
  }
  void Resized(size_t* counted, size_t now);
  // Takes the compressed block `index` (or its failure) and, unless another
  // thread is at it, writes every block that is next in order.
  void Deliver(uint64_t index, Status s, std::unique_ptr<Packed> packed,
               std::unique_lock<std::mutex>& lock);
  // Appends a block's bits to the output and writes the whole bytes.
  Status Emit(const Packed& p);
  // Compresses the job's block, gives the block back for reuse and delivers
  // the result; returns with mu_ held.
  std::unique_lock<std::mutex> CompressAndDeliver(Job& job);
  // Records the first error; REQUIRES: mu_ held.
  void Fail(Status s);
  // The compressor threads' loop.
  void Run();
  // Stops the threads (after the queue is drained, unless `abandon`) and
  // joins them.
  void Stop(bool abandon);

  Writer& sink_;
  const int level_;
  const int threads_wanted_;
  const int max_blocks_;
  const size_t block_max_;  // coded bytes that fill a block
  // What the writer holds (held_peak), declared before the blocks that
  // give their bytes back to it as they go.
  std::atomic<uint64_t> held_{0};
  std::atomic<uint64_t> held_peak_{0};

  // The run-length coder; the caller's thread only.
  std::unique_ptr<Coded> cur_;
  int run_ch_ = -1;  // the run not yet stored, -1 before the first byte
  int run_len_ = 0;
  uint64_t handed_ = 0;  // blocks handed over
  bool closed_ = false;
  bool inline_ = false;  // blocks are compressed on the caller's thread

  // The output, in the hands of one delivering thread at a time.
  uint8_t acc_ = 0;  // bits not yet written, at the top
  int acc_bits_ = 0;
  uint32_t combined_crc_ = 0;
  std::vector<uint8_t> out_;
  size_t out_counted_ = 0;  // out_'s capacity as held_ counts it

  std::mutex mu_;
  std::condition_variable work_;  // a block was queued, or the threads stop
  std::condition_variable room_;  // a block was written, or a failure
  std::deque<Job> queue_;         // guarded by mu_
  std::map<uint64_t, std::unique_ptr<Packed>> done_;  // guarded by mu_
  std::vector<std::unique_ptr<Coded>> free_;          // guarded by mu_
  uint64_t written_ = 0;   // blocks written; guarded by mu_
  bool writing_ = false;   // a thread is writing; guarded by mu_
  bool draining_ = false;  // guarded by mu_
  bool abandon_ = false;   // guarded by mu_
  Status error_;           // set once, under mu_, before failed_
  std::atomic<bool> failed_{false};
  std::vector<std::thread> threads_;
};

}  // namespace vorn::bz2

#endif  // INTERNAL_BZ2_PARALLEL_BZ2_WRITER_H_
