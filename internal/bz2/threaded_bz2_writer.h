// A bzip2 compressor that runs on a thread of its own.
#ifndef INTERNAL_BZ2_THREADED_BZ2_WRITER_H_
#define INTERNAL_BZ2_THREADED_BZ2_WRITER_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/status.h"
#include "internal/base/stream.h"
#include "internal/bz2/bz2_writer.h"

namespace vorn::bz2 {

// Writes exactly the bytes that a Bz2Writer with the same level writes, but
// compresses on a second thread, so the caller's writes cost a copy. Written
// bytes collect in chunks of `chunk_size`; each full chunk goes to the
// compressor thread, which feeds the chunks to a Bz2Writer on `sink` in order.
// At most `chunks` chunks exist at once (the one being filled, the queued
// ones and the one being compressed): a write that needs another waits for
// the thread. The thread starts with the first full chunk, so an input of
// less than one chunk is compressed at Close on the caller's thread. If the
// thread cannot be started, every chunk is compressed on the caller's thread.
//
// Errors: the first failed sink write or compressor error is remembered. A
// Write that comes after the thread has hit it returns it (a write waiting
// for room wakes with it); chunks still queued are dropped. Close compresses
// what is left, ends the stream and returns the first error of the writer's
// life, including one the thread hit after the last Write. The destructor
// stops and joins the thread without finishing the stream.
//
// Write and Close are for one calling thread.
class ThreadedBz2Writer : public Writer {
 public:
  static constexpr size_t kChunkSize = size_t{1} << 20;
  static constexpr int kChunks = 4;

  // REQUIRES: `sink` outlives this writer; chunk_size > 0; chunks > 0.
  explicit ThreadedBz2Writer(Writer& sink, int level = Bz2Writer::kDefaultLevel,
                             size_t chunk_size = kChunkSize,
                             int chunks = kChunks);
  ~ThreadedBz2Writer() override;
  ThreadedBz2Writer(const ThreadedBz2Writer&) = delete;
  ThreadedBz2Writer& operator=(const ThreadedBz2Writer&) = delete;

  Status Write(std::span<const uint8_t> src, size_t* n) override;

  // Finishes the stream and joins the thread. Returns the first error of the
  // writer's life.
  Status Close();

  // Whether the compressor thread was started; for the tests.
  bool threaded() const { return started_; }

 private:
  struct Chunk {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
  };

  // Hands the full current chunk over and gets an empty one.
  Status Hand();
  // Compresses one chunk on the calling thread, remembering a failure.
  Status Feed(Chunk& c);
  // The compressor thread's loop.
  void Run();
  // Stops the thread (after the queue is drained, unless `abandon`) and
  // joins it.
  void Stop(bool abandon);

  Bz2Writer inner_;
  const size_t chunk_size_;
  const int chunks_;
  std::unique_ptr<Chunk> cur_;  // being filled by Write
  bool closed_ = false;
  bool started_ = false;
  bool inline_ = false;  // the thread could not be started

  std::mutex mu_;
  std::condition_variable work_;  // a chunk was queued, or the thread stops
  std::condition_variable room_;  // a chunk came free, or the thread failed
  std::deque<std::unique_ptr<Chunk>> queue_;  // guarded by mu_
  std::vector<std::unique_ptr<Chunk>> free_;  // guarded by mu_
  int allocated_ = 0;      // chunks that exist; read and written by Write only
  bool draining_ = false;  // guarded by mu_
  bool abandon_ = false;   // guarded by mu_
  Status error_;           // set once, under mu_, before failed_
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

}  // namespace vorn::bz2

#endif  // INTERNAL_BZ2_THREADED_BZ2_WRITER_H_
