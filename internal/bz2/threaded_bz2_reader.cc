// Hand-out: the decoded blocks given to the caller strictly in order, and
// the driving of the other steps from the caller's thread.
#include "internal/bz2/threaded_bz2_reader.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "bsdiff/processors.h"
#include "internal/bz2/bz2_blocks.h"
#include "internal/bz2/threaded_bz2_state.h"

namespace vorn::bz2 {

using threaded::kPiece;
using threaded::State;

int ThreadedBz2Reader::DefaultThreads() {
  const int cpus = available_processors();
  if (cpus <= 1) return 0;
  return std::min(cpus, kMaxThreads);
}

ThreadedBz2Reader::ThreadedBz2Reader(Reader& source, Options options)
    : source_(source),
      threads_wanted_(
          std::min(options.threads < 0 ? DefaultThreads() : options.threads,
                   kMaxThreads)),
      budget_(options.budget),
      false_starts_(std::move(options.false_starts)),
      fail_allocation_(options.fail_allocation),
      fail_thread_start_(options.fail_thread_start),
      unlocked_(std::move(options.unlocked)),
      max_threads_(threads_wanted_) {
  std::sort(false_starts_.begin(), false_starts_.end());
}

ThreadedBz2Reader::~ThreadedBz2Reader() { StopThreads(); }

size_t ThreadedBz2Reader::peak_memory() const {
  std::lock_guard lock(mu_);
  return peak_;
}

uint64_t ThreadedBz2Reader::evictions() const {
  std::lock_guard lock(mu_);
  return evictions_;
}

bool ThreadedBz2Reader::AllocationFails() {
  return allocations_.fetch_add(1, std::memory_order_relaxed) + 1 ==
         fail_allocation_;
}

void ThreadedBz2Reader::Break() {
  broken_ = true;
  reading_ = false;
}

void ThreadedBz2Reader::Notify() {
  events_++;
  work_.notify_all();
  done_.notify_all();
}

Status ThreadedBz2Reader::Read(std::span<uint8_t> dst, size_t* n) {
  *n = 0;
  try {
    return ReadSome(dst, n);
  } catch (const std::bad_alloc&) {
    // Only the serial decoder's take-over gets here: the parallel work
    // meets its failed allocations where they happen and goes on with less.
    StopThreads();
    serial_.reset();
    serial_error_ = Status::OutOfMemory("bzip2: out of memory");
    *n = 0;
    return serial_error_;
  }
}

Status ThreadedBz2Reader::ReadSome(std::span<uint8_t> dst, size_t* n) {
  *n = 0;
  if (threads_wanted_ < 1 && serial_ == nullptr) {
    replay_ = std::make_unique<Replay>(source_, std::vector<uint8_t>(),
                                       std::deque<std::unique_ptr<Chunk>>(), 0,
                                       false, Status());
    serial_ = std::make_unique<Bz2Reader>(*replay_);
    serial_from_ = 0;
  }
  if (serial_error_) return serial_error_;
  if (serial_ != nullptr) return serial_->Read(dst, n);
  if (dst.empty()) return Status();
  if (finished_) return ErrEOF;

  size_t got = 0;
  while (got < dst.size()) {
    if (serial_error_) {
      if (got == 0) return serial_error_;
      break;
    }
    if (serial_ != nullptr) {
      size_t m = 0;
      Status s = serial_->Read(dst.subspan(got), &m);
      got += m;
      if (s && got == 0) return s;
      break;  // it fills dst unless it ends or fails, and then says so next
    }
    // The block being handed out stays put until it is done with: only this
    // thread takes blocks off the front, and no thread touches a decoded
    // one at the front.
    Block* head = current_;
    uint64_t seen = 0;
    if (head == nullptr) {
      std::lock_guard lock(mu_);
      seen = events_;
      if (!blocks_.empty() && (blocks_.front()->state == State::kDone ||
                               blocks_.front()->state == State::kFailed)) {
        head = blocks_.front().get();
      }
    }
    if (head != nullptr && head->state == State::kFailed) {
      GoSerial();
      continue;
    }
    if (head != nullptr) {
      if (!head->counted && !Count(head)) {
        GoSerial();
        continue;
      }
      if (HandOut(head, dst, &got)) {
        if (got == 0) return ErrEOF;
        break;
      }
      continue;
    }
    // Nothing to hand out yet: read on and queue work, or wait for it.
    if (Pump()) continue;
    std::unique_lock lock(mu_);
    bool busy = false, waiting = false;
    for (const auto& b : blocks_) {
      if (b->state == State::kQueued || b->state == State::kRunning) {
        busy = true;
      } else if (b->state == State::kWaiting) {
        waiting = true;
      }
    }
    if (!busy && waiting && idle_ > 0 && !broken_) {
      // A thread became free after Pump looked: queue again.
      continue;
    }
    if (!busy && events_ != seen) {
      // A thread finished a block since the head was looked at, maybe the
      // head itself: look again before giving up on the threads.
      continue;
    }
    if (!busy) {
      lock.unlock();
      GoSerial();
      continue;
    }
    done_.wait(lock, [&] { return events_ != seen; });
  }
  *n = got;
  return Status();
}

bool ThreadedBz2Reader::Count(Block* head) {
  // The last block's bytes go out only once the combined checksum holds;
  // else the serial decoder hands them out and fails as Bz2Reader does.
  const uint32_t c = CombineCrc(combined_, head->crc);
  if (head->last && c != head->stored_combined) return false;
  combined_ = c;
  head->counted = true;
  return true;
}

bool ThreadedBz2Reader::HandOut(Block* head, std::span<uint8_t> dst,
                                size_t* got) {
  size_t freed = 0;  // budget given back
  while (*got < dst.size() && head->out < head->size) {
    size_t piece = head->out / kPiece;
    size_t at = head->out % kPiece;
    size_t take =
        std::min({dst.size() - *got, kPiece - at, head->size - head->out});
    std::memcpy(dst.data() + *got, head->pieces[piece].get() + at, take);
    *got += take;
    head->out += take;
    if (head->out % kPiece == 0 || head->out == head->size) {
      head->pieces[piece].reset();
      const size_t bytes = std::min(kPiece, head->held);
      head->held -= bytes;
      freed += bytes;
    }
  }
  current_ = head;
  const bool whole = head->out == head->size;
  const bool last = head->last;
  if (whole) current_ = nullptr;
  if (freed > 0 || whole) {
    std::lock_guard lock(mu_);
    used_ -= freed;
    if (whole) blocks_.pop_front();
    Notify();
  }
  if (!whole) return false;
  blocks_out_++;
  if (last) {
    finished_ = true;
    StopThreads();
    return true;
  }
  DropKeptChunks();
  Pump();
  return false;
}

bool ThreadedBz2Reader::Pump() {
  bool changed = false;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      size_t waiting = 0;
      for (const auto& b : blocks_) {
        if (b->state == State::kWaiting || b->state == State::kQueued) {
          waiting++;
        }
      }
      // Room for one more chunk, and still for the first block to be
      // decoded whatever the others hold.
      // The header comes first, whatever the budget.
      const bool fits = !started_ || used_ + kChunk + StateCost() +
                                             2 * MaxBlockBytes() + 2 * kPiece <=
                                         Limit();
      if (!reading_ || !fits || waiting >= static_cast<size_t>(max_threads_)) {
        break;
      }
      // Taken now, while it is known to fit: the decoders take memory
      // while the source is read.
      used_ += kChunk;
      peak_ = std::max(peak_, used_);
    }
    if (!ReadChunk()) break;
    changed = true;
    Scan();
  }
  std::unique_lock lock(mu_);
  if (blocks_out_ == 0 && blocks_.size() == 1 && blocks_.front()->last &&
      blocks_.front()->state == State::kWaiting) {
    // A stream of one block: no thread would help, the serial decoder
    // takes it from the start.
    broken_ = true;
    return false;
  }
  if (Queue(lock)) changed = true;
  return changed;
}

void ThreadedBz2Reader::DropKeptChunks() {
  // Kept: from the first block not handed out on, for the serial decoder.
  uint64_t keep_from = last_start_ / 8;
  {
    std::lock_guard lock(mu_);
    if (!blocks_.empty()) keep_from = blocks_.front()->begin / 8;
  }
  size_t dropped = 0;
  while (chunks_.size() > 1 && chunks_[1]->begin <= keep_from) {
    chunks_.pop_front();
    dropped++;
  }
  if (dropped > 0) {
    std::lock_guard lock(mu_);
    used_ -= dropped * kChunk;
    Notify();
  }
}

void ThreadedBz2Reader::StopThreads() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    stopping_ = true;
    Notify();
  }
  for (const Thread& t : threads_) {
    pthread_join(t.id, nullptr);
    munmap(t.stack, kStack);
  }
  threads_.clear();
}

}  // namespace vorn::bz2
