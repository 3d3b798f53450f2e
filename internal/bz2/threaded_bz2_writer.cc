/*
 * Copies the caller's bytes into chunks and passes full ones through a queue to one thread, which
 * compresses them in order and gives the emptied chunks back on a free list. The mutex guards the
 * queue, the free list and the stop flags. The compressor itself has no lock: the thread uses it
 * while it runs, and the caller uses it when no thread does. A failure is stored before failed_ is
 * set, so whoever sees the flag can read the error. Close joins the thread before it feeds the
 * partly filled chunk, which keeps the bytes in order.
 */
#include "internal/bz2/threaded_bz2_writer.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace vorn::bz2 {

ThreadedBz2Writer::ThreadedBz2Writer(Writer& sink, int level, size_t chunk_size,
                                     int chunks)
    : inner_(sink, level), chunk_size_(chunk_size), chunks_(chunks) {}

ThreadedBz2Writer::~ThreadedBz2Writer() {
  if (thread_.joinable()) Stop(/*abandon=*/true);
}

Status ThreadedBz2Writer::Write(std::span<const uint8_t> src, size_t* n) {
  *n = 0;
  if (failed_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mu_);
    return error_;
  }
  // The compressor gives the same answers after Close as its own writer.
  if (closed_) return inner_.Write(src, n);
  if (src.empty()) return Status();
  if (cur_ == nullptr) {
    cur_ = std::make_unique<Chunk>();
    cur_->data.reset(new uint8_t[chunk_size_]);
    allocated_ = 1;
  }
  size_t done = 0;
  while (done < src.size()) {
    size_t take = std::min(chunk_size_ - cur_->size, src.size() - done);
    std::memcpy(cur_->data.get() + cur_->size, src.data() + done, take);
    cur_->size += take;
    done += take;
    if (cur_->size == chunk_size_) {
      if (Status s = Hand()) return s;
    }
  }
  *n = src.size();
  return Status();
}

Status ThreadedBz2Writer::Hand() {
  if (!started_ && !inline_) {
    try {
      thread_ = std::thread(&ThreadedBz2Writer::Run, this);
      started_ = true;
    } catch (const std::system_error&) {
      inline_ = true;
    }
  }
  // Feed sets the chunk's size to 0, so cur_ is filled again in place.
  if (inline_) return Feed(*cur_);

  std::unique_lock lock(mu_);
  if (failed_) return error_;
  queue_.push_back(std::move(cur_));
  work_.notify_one();
  // With chunks_ at 4, the first three hand-overs can go on by allocating; the fourth finds
  // allocated_ at 4 and needs a chunk back on the free list.
  room_.wait(lock, [this] {
    return failed_ || !free_.empty() || allocated_ < chunks_;
  });
  // cur_ was moved away and is null here; the next Write returns at its failed_ check before it
  // would use it.
  if (failed_) return error_;
  if (!free_.empty()) {
    cur_ = std::move(free_.back());
    free_.pop_back();
  } else {
    cur_ = std::make_unique<Chunk>();
    cur_->data.reset(new uint8_t[chunk_size_]);
    allocated_++;
  }
  return Status();
}

Status ThreadedBz2Writer::Feed(Chunk& c) {
  size_t n;
  Status s = inner_.Write(std::span(c.data.get(), c.size), &n);
  c.size = 0;
  if (s) {
    std::lock_guard lock(mu_);
    error_ = s;
    failed_.store(true, std::memory_order_release);
  }
  return s;
}

void ThreadedBz2Writer::Run() {
  for (;;) {
    std::unique_ptr<Chunk> c;
    {
      std::unique_lock lock(mu_);
      work_.wait(lock,
                 [this] { return abandon_ || draining_ || !queue_.empty(); });
      // Draining alone does not end the loop: it goes on while chunks are queued and returns once
      // the queue is empty.
      if (abandon_ || queue_.empty()) return;
      c = std::move(queue_.front());
      queue_.pop_front();
    }
    size_t n;
    Status s = inner_.Write(std::span(c->data.get(), c->size), &n);
    {
      std::lock_guard lock(mu_);
      c->size = 0;
      free_.push_back(std::move(c));
      if (s) {
        error_ = s;
        failed_.store(true, std::memory_order_release);
        queue_.clear();  // never compressed now
      }
    }
    room_.notify_one();
    if (s) return;
  }
}

void ThreadedBz2Writer::Stop(bool abandon) {
  {
    std::lock_guard lock(mu_);
    if (abandon) {
      abandon_ = true;
    } else {
      draining_ = true;
    }
  }
  work_.notify_one();
  thread_.join();
}

Status ThreadedBz2Writer::Close() {
  if (!closed_) {
    closed_ = true;
    if (thread_.joinable()) Stop(/*abandon=*/false);
    // A failure here is remembered by the compressor, whose Close reports it.
    if (!failed_ && cur_ != nullptr && cur_->size > 0) (void)Feed(*cur_);
  }
  return inner_.Close();
}

}  // namespace vorn::bz2
