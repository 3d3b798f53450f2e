// A bzip2 decompressor that decodes the blocks of one stream on several
// threads and hands out exactly what Bz2Reader hands out.
#ifndef INTERNAL_BZ2_THREADED_BZ2_READER_H_
#define INTERNAL_BZ2_THREADED_BZ2_READER_H_

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/base/status.h"
#include "internal/base/stream.h"
#include "internal/bz2/bz2_reader.h"

namespace vorn::bz2 {

// The same bytes, the same end and the same errors after the same bytes as a
// Bz2Reader on the same source, for any sequence of Read sizes; only faster.
//
// A bzip2 block starts with a 48-bit magic at any bit offset, and can be
// decoded on its own as a stream: a stream header, a made-up block that
// ends at the bit offset where this one starts (so that its bytes are read
// where they lie), the block, the end-of-stream magic and the combined
// checksum of the two. Read, on the caller's thread, reads the source ahead
// in Bz2Reader's 64 KiB calls, finds every place where a block magic (or the
// end-of-stream magic) occurs, and hands each stretch between two such
// places to a decoder thread. A stretch proves the place that ends it only
// when it decodes exactly to its end with its block checksum right; the
// combined checksum is checked here, over every block. Decoded blocks are
// handed out strictly in order.
//
// A stream of one block goes to the serial decoder below from the start.
// Anything else -- a stream header or first block that is not where it
// should be, a stretch that does not decode (a damaged block, or a magic
// that occurred inside a block's data), a block too long to be one of
// libbz2's, a wrong combined checksum, a source that ends or fails before
// the next magic, a thread that cannot start, a failed allocation -- ends
// the parallel work for good: the rest of the stream, from the start of the
// first block not yet handed out, is decoded by a Bz2Reader on the caller's
// thread. It sees the bytes the source delivered, in the same calls, behind
// a made-up lead-in that leaves its decoder exactly where a Bz2Reader over
// the whole stream would be there (same bit alignment, same combined
// checksum), so what it hands out and where it fails are Bz2Reader's.
//
// Running short goes on with less, never fails where a Bz2Reader would
// not: a thread that cannot start leaves the decoders that did; a decoder
// that cannot get its memory gives its block back and lowers the budget to
// one decoder fewer than it held, down to the least a block needs; the
// first block not handed out failing so, or anything failing at the least
// budget or on the caller's thread, hands the rest to the Bz2Reader, which
// starts with every decoder stopped and its memory given back. Only the
// Bz2Reader's own allocations failing (or those of its take-over) end in
// an out-of-memory error.
//
// The decoder threads run on stacks of kStack bytes of the reader's own,
// ten times what they were seen to need (they decode on 24 KiB, the C
// library's thread data and static TLS at the top included), instead of
// the usual 8 MiB of address space each, which a limit on it counts; each
// is unmapped as soon as its thread is joined, where the C library would
// keep its own for later threads, so that the serial decoder taking over
// has back all that the parallel work held.
//
// Memory: one budget covers the compressed bytes kept (from the first block
// not yet handed out on), the decoders at work (about 400 KB per block-size
// digit each) and the decoded bytes not yet handed out (in mapped pieces of
// 1 MiB, each given back to the system as soon as it is handed out).
// The number of decoders at once is what fits. A block that would not fit
// beside the others pushes the newest ones out (they are decoded again
// later); one that does not fit alone is decoded by the Bz2Reader, as above.
// The source is read ahead until as many blocks wait as there are threads,
// beside those being decoded, within the budget, and not past the 64 KiB
// that hold the end-of-stream magic once it is found.
//
// The source is read on the caller's thread only, each byte once. Read is
// for one calling thread.
class ThreadedBz2Reader : public Reader {
 public:
  static constexpr size_t kChunk = Bz2Reader::kChunk;
  static constexpr size_t kDefaultBudget = size_t{56} << 20;
  static constexpr int kMaxThreads = 64;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORN_BZ2_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORN_BZ2_SANITIZED 1
#endif
#endif
#ifdef VORN_BZ2_SANITIZED
  // The sanitizers keep about a megabyte of their own at the top of each
  // stack.
  static constexpr size_t kStack = size_t{4} << 20;
#else
  static constexpr size_t kStack = size_t{256} << 10;
#endif

  // The decoder threads for this process: the processors it may run on (its
  // affinity mask), at most kMaxThreads; 0 on a single processor.
  static int DefaultThreads();

  struct Options {
    int threads = -1;  // decoder threads; negative: DefaultThreads()
    size_t budget = kDefaultBudget;
    // For the tests: bit offsets in the source taken for block starts too,
    // as a magic inside a block's data would be.
    std::vector<uint64_t> false_starts;
    // For the tests: the allocation, or the thread start, numbered so (from
    // 1, in the order they come, on any thread) fails as if memory or
    // threads had run out; 0 for none. Only the parallel decoding counts,
    // not the Bz2Reader that may take over.
    uint64_t fail_allocation = 0;
    uint64_t fail_thread_start = 0;
    // For the tests: called on the caller's thread where it lets go of the
    // lock while decoders may be at work (after starting a thread, before
    // reading the source), to widen the windows other threads have there.
    std::function<void()> unlocked;
  };

  // REQUIRES: `source` outlives this reader. With threads < 1 it is a
  // Bz2Reader from the first Read on.
  ThreadedBz2Reader(Reader& source, Options options);
  explicit ThreadedBz2Reader(Reader& source)
      : ThreadedBz2Reader(source, Options()) {}
  ~ThreadedBz2Reader() override;
  ThreadedBz2Reader(const ThreadedBz2Reader&) = delete;
  ThreadedBz2Reader& operator=(const ThreadedBz2Reader&) = delete;

  Status Read(std::span<uint8_t> dst, size_t* n) override;

  // For the tests and benchmarks.
  uint64_t blocks_in_parallel() const { return blocks_out_; }
  bool serial() const { return serial_ != nullptr; }
  // Where the serial decoder took over: the bit offset in the source, -1
  // for none.
  int64_t serial_from() const { return serial_from_; }
  size_t peak_memory() const;
  // Decoded blocks pushed out to make room for an older one.
  uint64_t evictions() const;
  // The budget in force: the one asked for, or the least a block needs.
  size_t budget() const { return budget_; }
  // The allocations and thread starts that could have failed so far.
  uint64_t allocations() const { return allocations_; }
  uint64_t thread_starts() const { return thread_starts_; }

 private:
  struct Chunk;
  struct Block;
  // Decoded bytes in memory of their own (mapped), unmapped when dropped.
  class Piece {
   public:
    explicit Piece(uint8_t* data, size_t size) : data_(data), size_(size) {}
    Piece(Piece&& o) noexcept : data_(o.data_), size_(o.size_) {
      o.data_ = nullptr;
    }
    Piece& operator=(Piece&& o) noexcept;
    ~Piece() { reset(); }
    uint8_t* get() const { return data_; }
    // Gives back the pages from `keep` bytes on.
    void Trim(size_t keep);
    void reset();

   private:
    uint8_t* data_;
    size_t size_;
  };
  class Replay;

  Status ReadSome(std::span<uint8_t> dst, size_t* n);
  // Adds the head block to the combined checksum; false when it is the last
  // and the stream's combined checksum fails.
  bool Count(Block* head);
  // Hands out the head block's bytes into dst from *got on; true once the
  // stream's last block is out.
  bool HandOut(Block* head, std::span<uint8_t> dst, size_t* got);
  // Reads, finds block starts and queues blocks while the budget allows;
  // the caller's thread only. Returns whether anything changed.
  bool Pump();
  // Reads a chunk into the budget Pump took for it; gives that back when
  // none is kept.
  bool ReadChunk();
  void GiveBackChunk();
  void Scan();
  void PlantBefore(uint64_t bit);
  void AddStart(uint64_t bit, bool end_of_stream);
  bool Queue(std::unique_lock<std::mutex>& lock);
  void StartThread();
  static void* RunThread(void* self);
  // Ends the reading and queueing for good; what is queued still decodes.
  void Break();
  // Whether the next allocation of the parallel decoding is to fail.
  bool AllocationFails();
  // The budget, lowered by decoders that ran out of memory. REQUIRES: mu_
  // held.
  size_t Limit() const { return std::min(budget_, room_); }
  void DropKeptChunks();
  // Stops the threads and hands the rest of the stream to a Bz2Reader.
  void GoSerial();
  void StopThreads();

  uint8_t ByteAt(uint64_t offset) const;
  uint64_t BitsAt(uint64_t bit, int n) const;
  size_t StateCost() const;
  size_t MaxBlockBytes() const;
  size_t MinBudget() const;

  // A stream header and a block that ends at bit `phase` of a byte, with
  // the block's checksum and what it decodes to.
  struct LeadIn {
    bool made = false;
    std::vector<uint8_t> bytes;
    size_t decoded = 0;
    uint32_t crc = 0;
  };
  const LeadIn* LeadInFor(int phase);

  // The decoder threads.
  void Run();
  // libbz2's allocator for the decoders; the reader is its opaque.
  static void* MapForLibbz2(void* self, int items, int size);
  static void UnmapForLibbz2(void* self, void* block);
  void Decode(Block* b, std::unique_lock<std::mutex>& lock);
  // What libbz2 reads for one block: the lead-in with the block's first
  // bits, the block's bytes where they lie, a tail that ends the stream.
  struct Input {
    std::vector<uint8_t> head;
    uint8_t tail[16] = {};
    std::vector<std::pair<const uint8_t*, size_t>> parts;
  };
  static void Assemble(const Block& b, const LeadIn& lead, Input* in);
  // Decodes `in` into *pieces, dropping the lead-in's `lead_bytes`; true
  // when it ends exactly where the input does; *no_memory when it stopped
  // for want of memory. REQUIRES: mu_ not held.
  bool Inflate(Block* b, const Input& in, size_t lead_bytes,
               std::vector<Piece>* pieces, size_t* size, size_t* taken,
               bool* no_memory, std::unique_lock<std::mutex>& lock);
  // Accounts for a decode that ended. REQUIRES: mu_ held.
  void Settle(Block* b, bool ok, bool no_memory, std::vector<Piece> pieces,
              size_t size, size_t taken);
  bool GetPiece(Block* b, std::unique_lock<std::mutex>& lock);
  enum class Eviction { kFreed, kPending, kNone };
  Eviction Evict(Block* head);
  void Notify();  // REQUIRES: mu_ held

  Reader& source_;
  const int threads_wanted_;
  size_t budget_;
  std::vector<uint64_t> false_starts_;
  const uint64_t fail_allocation_;
  const uint64_t fail_thread_start_;
  const std::function<void()> unlocked_;
  std::atomic<uint64_t> allocations_{0};
  std::atomic<uint64_t> thread_starts_{0};

  // The caller's thread only.
  std::deque<std::unique_ptr<Chunk>> chunks_;  // kept, in source order
  uint64_t read_bytes_ = 0;                    // bytes the source delivered
  bool source_ended_ = false;                  // ErrEOF seen
  Status source_error_;                        // the failed call's error
  bool reading_ = true;                        // may read on
  bool broken_ = false;                        // the parallel work cannot go on
  bool too_long_ = false;  // no magic where the next block must start
  bool eos_found_ = false;
  int digit_ = 0;                  // block-size digit, 1..9
  std::vector<uint8_t> scan_buf_;  // the last bytes read, from scan_base_
  uint64_t scan_base_ = 0;
  uint64_t pair_ = 0;        // next byte pair to look up
  uint64_t check_from_ = 0;  // next bit to check whole
  uint64_t last_start_ = 0;  // the last block start found
  bool started_ = false;     // the first block was found
  size_t false_next_ = 0;
  bool finished_ = false;  // the last block was handed out
  uint32_t combined_ = 0;  // over the blocks handed out
  uint64_t blocks_out_ = 0;
  Block* current_ = nullptr;  // being handed out
  std::unique_ptr<Replay> replay_;
  std::unique_ptr<Bz2Reader> serial_;
  Status serial_error_;  // the serial decoder could not be set up
  int64_t serial_from_ = -1;
  struct Thread {
    pthread_t id;
    void* stack;  // mapped, kStack bytes
  };
  std::vector<Thread> threads_;
  int max_threads_;  // lowered when a thread cannot start

  mutable std::mutex mu_;
  std::condition_variable work_;  // a block to decode, memory, or stop
  std::condition_variable done_;  // something the caller may wait for
  std::deque<std::unique_ptr<Block>> blocks_;  // guarded by mu_
  size_t used_ = 0;                            // guarded by mu_
  size_t room_ = SIZE_MAX;                     // guarded by mu_
  size_t peak_ = 0;                            // guarded by mu_
  int idle_ = 0;                               // guarded by mu_
  uint64_t events_ = 0;                        // guarded by mu_
  uint64_t evictions_ = 0;                     // guarded by mu_
  bool stop_ = false;                          // guarded by mu_
  std::atomic<bool> stopping_{false};
  std::mutex lead_in_mu_;
  LeadIn lead_ins_[8];  // guarded by lead_in_mu_
};

}  // namespace vorn::bz2

#endif  // INTERNAL_BZ2_THREADED_BZ2_READER_H_
