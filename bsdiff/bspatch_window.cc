#include "bsdiff/bspatch_window.h"

#include <algorithm>

#include "bsdiff/record.h"

namespace {

// The largest count one read call can carry.
constexpr int64_t kMaxRead = INT32_MAX;

// The run's state: the new bytes not yet written and the old bytes at hand.
struct Run {
  const bspatch_old* old;
  const bspatch_new* out;
  const bspatch_window* window;
  bspatch_window_result* result;
  int64_t used = 0;  // new bytes gathered in the buffer
  int64_t slots = 0;
};

int32_t flush(Run* run) {
  if (run->used == 0) return 0;
  if (run->out->write(run->out, run->window->new_buffer, run->used) != 0) {
    run->result->write_failed = 1;
    return -1;
  }
  run->result->written += run->used;
  run->used = 0;
  return 0;
}

// Adds the old bytes from `start` on (any value: only those within the old
// file count) to the `length` new bytes at `dst`.
int32_t add_old(Run* run, uint8_t* dst, int64_t start, int64_t length) {
  const int64_t oldsize = run->old->size;
  __int128 lo = std::max<__int128>(start, 0);
  __int128 hi =
      std::min<__int128>(static_cast<__int128>(start) + length, oldsize);
  if (lo >= hi) return 0;
  const bspatch_window* w = run->window;
  const int64_t size = w->old_block;
  int64_t x = static_cast<int64_t>(lo);
  const int64_t end = static_cast<int64_t>(hi);
  dst += x - start;
  while (x < end) {
    const int64_t block = x / size;
    const int64_t slot = block % run->slots;
    if (w->old_tags[slot] != block) {
      // This block and the missing ones after it that the section needs,
      // up to the last slot, in one read.
      int64_t count = 1;
      const int64_t last = (end - 1) / size;
      while (block + count <= last && slot + count < run->slots &&
             w->old_tags[slot + count] != block + count) {
        count++;
      }
      const int64_t from = block * size;
      const int64_t n = std::min(count * size, oldsize - from);
      if (run->old->read_at(run->old, w->old_buffer + slot * size, from, n) !=
          0) {
        for (int64_t i = 0; i < count; i++) w->old_tags[slot + i] = -1;
        run->result->old_failed = 1;
        return -1;
      }
      for (int64_t i = 0; i < count; i++) w->old_tags[slot + i] = block + i;
    }
    const int64_t in = x - block * size;
    const uint8_t* src = w->old_buffer + slot * size + in;
    const int64_t n = std::min(end - x, size - in);
    for (int64_t i = 0; i < n; i++) dst[i] += src[i];
    dst += n;
    x += n;
  }
  return 0;
}

// Reads one section of `length` bytes into the buffer, writing it out as
// the buffer fills; with `add`, the old bytes from `oldpos` on are added to
// each piece once it has arrived. An empty section is still one read call,
// so every record costs its stream the same calls as in bspatch while the
// sections fit the buffer.
int32_t section(Run* run, bspatch_stream* stream, int64_t length, bool add,
                uint64_t oldpos) {
  const bspatch_window* w = run->window;
  bool first = true;
  while (first || length > 0) {
    if (run->used == w->new_size && flush(run) != 0) return -1;
    int64_t chunk = std::min({length, w->new_size - run->used, kMaxRead});
    uint8_t* dst = w->new_buffer + run->used;
    if (stream->read(stream, dst, static_cast<int32_t>(chunk)) != 0) {
      // What arrived of the piece, zeros after it, without its old bytes.
      run->used += chunk;
      flush(run);
      return -1;
    }
    if (add && add_old(run, dst, static_cast<int64_t>(oldpos), chunk) != 0) {
      flush(run);  // the records before the piece
      return -1;
    }
    run->used += chunk;
    oldpos += static_cast<uint64_t>(chunk);
    length -= chunk;
    first = false;
  }
  return 0;
}

}  // namespace

int32_t bspatch_window_apply(const struct bspatch_old* old, int64_t newsize,
                             struct bspatch_stream* stream,
                             const struct bspatch_new* out,
                             const struct bspatch_window* window,
                             struct bspatch_window_result* result) {
  *result = bspatch_window_result{0, 0, 0};
  if (newsize <= 0) return 0;
  Run run{old, out, window, result};
  run.slots = window->old_size / window->old_block;
  for (int64_t i = 0; i < run.slots; i++) window->old_tags[i] = -1;
  uint8_t buf[8];
  int64_t ctrl[3];
  // The old cursor may wander anywhere, so it lives in unsigned arithmetic
  // and wraps instead of overflowing.
  uint64_t oldpos = 0;
  int64_t newpos = 0;
  while (newpos < newsize) {
    for (int i = 0; i < 3; i++) {
      if (stream->read(stream, buf, 8) != 0) {
        flush(&run);
        return -1;
      }
      ctrl[i] = offtin(buf);
    }

    if (ctrl[0] < 0 || ctrl[0] > newsize - newpos) {
      flush(&run);
      return -1;
    }
    if (section(&run, stream, ctrl[0], true, oldpos) != 0) return -1;
    newpos += ctrl[0];
    oldpos += static_cast<uint64_t>(ctrl[0]);

    if (ctrl[1] < 0 || ctrl[1] > newsize - newpos) {
      flush(&run);
      return -1;
    }
    if (section(&run, stream, ctrl[1], false, 0) != 0) return -1;
    newpos += ctrl[1];
    oldpos += static_cast<uint64_t>(ctrl[2]);
  }
  return flush(&run);
}
