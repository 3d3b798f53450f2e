// The scan in segments (scan_segments.h).
//
// Within a round, what the scan does from a position on depends on a few
// counters only (scan_loop.h, checkpoint): not on where its record started,
// which sets only what the records hold. So the new file is cut into
// segments, and each is scanned on some thread from a guessed start at its
// first byte up to its last, keeping the positions where it closed records
// and its checkpoints. The caller's thread scans the first segment from the
// true start and writes its records; at each later segment it goes on from
// where it truly stands, writing what it scans, until it comes to a
// checkpoint of that segment's scan (the two have joined: the guess no
// longer matters), and from there writes the records at the positions that
// scan closed them, measured from where its own records truly start,
// without scanning. Where they never join, the caller's thread scans the
// segment itself. The scans of two segments mostly join within a few
// records, so nearly all the scanning is shared out, and the records are
// those of one scan from the start whatever the threads.
//
// The other threads also make those joins ahead: once two segments side by
// side are scanned, a thread scans on from where the first one's log ends
// into the second until it joins the second's log (a bridge, bridge_sink).
// Where the caller's thread comes to that end as the one scan stands there,
// it finds the bridge at the head of the second log and only writes the
// records. A bridge that never joins is the second segment scanned again
// from the true end of the first, and takes its place.
//
// While the next segment is still being scanned, the caller's thread scans
// one further on. No thread runs more than kAheadPerThread segments per
// thread ahead of the caller's, and each segment keeps its positions in one
// of a few logs taken once, on the caller's thread, before the threads
// start; a segment whose log fills up ends early. The threads wait on a
// condition, never spinning. The filter of old strings and the lcp index
// are built once, on the caller's thread, and shared.
#include "bsdiff/scan_segments.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "bsdiff/gram_filter.h"
#include "bsdiff/index40.h"
#include "bsdiff/lcp_index.h"
#include "bsdiff/lookahead.h"
#include "bsdiff/scan_loop.h"
#include "bsdiff/stream.h"

namespace {

// How many segments the threads may have scanned or be scanning past the
// one the caller's thread goes through, per thread.
constexpr int64_t kAheadPerThread = 2;

// The entries a log holds: each of its scan's checkpoints and each position
// where it closed a record (`close` set: then only scan and pos count).
struct log_entry {
  struct checkpoint at;
  bool close;
};

// Bytes compared per byte of a segment past which its scan is given up: four
// times what makes the one scan build the lcp index.
constexpr int64_t kGiveUpAt = 1024;

// The entries of one log; its last is where its scan stopped (a checkpoint),
// or the record it closed at the end of the new file.
constexpr int64_t kLogEntries = 4096;

enum : int { kFree, kClaimed, kDone };

struct segment {
  int64_t from = 0, to = 0;
  // Its scan's log, while it holds one, and the entries in it.
  struct log_entry* log = nullptr;
  int64_t count = 0;
  std::atomic<int> status{kFree};
  bool used = false;    // the caller's thread went through it; its own
  bool closes = false;  // its scan closed a record
  int64_t offset = 0;   // the alignment its scan started under
  // Under mu_: a bridge into it runs, or its log starts where the log of the
  // segment before ends (see bridge_sink).
  bool bridging = false;
  bool bridged = false;
  // To be scanned again under again_offset, unless its scan closes a
  // record, once the scan of it or the bridge into it ends.
  bool again = false;
  int64_t again_offset = 0;
};

// The start guessed for a scan from `from`: a record begun there under the
// alignment `offset`, kept within the old file. At 0 with offset 0 it is
// the true start.
struct scan_state guessed_start(const struct bsdiff_request& req, int64_t from,
                                int64_t offset) {
  struct scan_state s;
  s.scan = from;
  s.len = 0;
  s.lastscan = from;
  s.lastpos = from + offset;
  if (s.lastpos < 0) s.lastpos = 0;
  if (s.lastpos > req.oldsize) s.lastpos = req.oldsize;
  s.lastoffset = s.lastpos - from;
  return s;
}

// The alignment a segment's log ends under.
int64_t last_offset(const struct segment& seg) {
  const struct checkpoint& at = seg.log[seg.count - 1].at;
  return seg.log[seg.count - 1].close ? at.pos - at.scan : at.lastoffset;
}

// The entry of a close in a log: only where it closes counts, not what,
// for the record is measured from its true start when written; the scan
// goes on as if it had written it.
inline struct log_entry logged_close(struct scan_state* st, int64_t scan,
                                     int64_t pos) {
  st->lastscan = st->lastpos = 0;
  st->lastoffset = pos - scan;
  struct checkpoint at = {};
  at.scan = scan;
  at.len = st->len;
  at.pos = pos;
  return {at, true};
}

// Keeps the checkpoints of a segment's scan and the positions where it
// closes records, up to the first checkpoint past the segment's end or
// until the log is one entry short of full. On the caller's thread it also
// reports where the written records have come to.
template <typename Index>
struct log_sink {
  static constexpr bool kCheckpoints = true;
  int64_t every;
  struct segment* seg;
  // The scan's searches, and what they had compared when it started: a
  // scan whose guess sends it where the searches compare far more than the
  // true one would (a long stretch of repeats under another alignment) is
  // given up, and the caller's thread scans the rest itself.
  const lookahead<Index>* la;
  int64_t compared_from;
  const struct bsdiff_request* report_req;  // null off the caller's thread
  const int64_t* written;

  int64_t first_report(int64_t scan) const {
    return report_req != nullptr && report_req->progress != nullptr
               ? scan + kScanReportEvery
               : INT64_MAX;
  }
  bool report(int64_t) const {
    return report_progress(*report_req, bsdiff_stage_scanning, *written,
                           report_req->newsize);
  }
  int32_t checkpoint(const struct checkpoint& at) const {
    seg->log[seg->count++] = {at, false};
    return at.scan >= seg->to || seg->count >= kLogEntries - 1 ||
                   la->bytes_compared() - compared_from >
                       kGiveUpAt * (seg->to - seg->from)
               ? 1
               : 0;
  }
  int32_t close(const struct bsdiff_request&, struct scan_state* st,
                int64_t scan, int64_t pos) const {
    seg->log[seg->count++] = logged_close(st, scan, pos);
    seg->closes = true;
    return seg->count >= kLogEntries - 1 ? 1 : 0;
  }
};

// Looks for the checkpoints of a scan in a segment's log, in order: the
// scan has joined the log's scan at the first one they share.
struct log_match {
  const struct segment* seg = nullptr;
  int64_t at = 0;  // the first of seg's entries not behind the scan
  int64_t joined = -1;

  // Whether `c` is one of seg's checkpoints; moves `at` up to it.
  bool joins(const struct checkpoint& c) {
    while (at < seg->count && seg->log[at].at.scan < c.scan) at++;
    for (int64_t i = at; i < seg->count && seg->log[i].at.scan == c.scan; i++) {
      if (!seg->log[i].close && seg->log[i].at == c) {
        joined = i;
        return true;
      }
    }
    return false;
  }
  // Whether the scan has passed every entry of the log.
  bool passed() const { return at >= seg->count; }
};

// Writes each record as the caller's thread scans it from where it truly
// stands, until the scan comes to `to` or, given a segment's log, until it
// joins it (`match.joined` then names the checkpoint it came to) or passes
// the last of its checkpoints.
struct true_sink {
  static constexpr bool kCheckpoints = true;
  int64_t every;
  const struct bsdiff_request& req;
  int64_t* reported;  // where the caller's thread last reported
  int64_t to;
  struct log_match match;

  int64_t first_report(int64_t scan) const {
    return req.progress != nullptr ? scan + kScanReportEvery : INT64_MAX;
  }
  bool report(int64_t scan) const {
    *reported = scan;
    return report_progress(req, bsdiff_stage_scanning, scan, req.newsize);
  }
  int32_t checkpoint(const struct checkpoint& c) {
    if (match.seg == nullptr) return c.scan >= to ? 1 : 0;
    return match.joins(c) || match.passed() ? 1 : 0;
  }
  int32_t close(const struct bsdiff_request& r, struct scan_state* st,
                int64_t scan, int64_t pos) const {
    return write_closed(r, st, scan, pos);
  }
};

// A bridge: the scan the caller's thread would make when it joins a
// segment, made ahead on another thread. It goes on from where the log of
// the segment before ends, into this one, keeping its checkpoints and
// closes in a log of its own, until it joins the segment's log (`match`),
// passes it, or fills its own. Where the caller's thread comes to that end
// as it truly stands, the bridge is what it would have scanned, so the
// segment's log becomes the bridge followed by the rest of its own past
// the join; a bridge that passes the segment's log is that segment scanned
// from there, and stands in its stead.
struct bridge_sink {
  static constexpr bool kCheckpoints = true;
  int64_t every;
  struct log_entry* log;
  int64_t count = 0;
  bool closes = false;
  struct log_match match;

  int64_t first_report(int64_t) const { return INT64_MAX; }
  bool report(int64_t) const { return false; }
  int32_t checkpoint(const struct checkpoint& c) {
    log[count++] = {c, false};
    return match.joins(c) || match.passed() || count >= kLogEntries - 1 ? 1 : 0;
  }
  int32_t close(const struct bsdiff_request&, struct scan_state* st,
                int64_t scan, int64_t pos) {
    log[count++] = logged_close(st, scan, pos);
    closes = true;
    return count >= kLogEntries - 1 ? 1 : 0;
  }
};

template <typename Index>
class segmented_scan {
 public:
  segmented_scan(const struct bsdiff_request& req, const Index* I)
      : req_(req), I_(I) {}

  int32_t run() {
    struct bsdiff_stream* const stream = req_.stream;
    seg_bytes_ =
        scan_segment_bytes(req_.newsize, req_.threads, req_.threads_asked);
    nsegs_ = (req_.newsize + seg_bytes_ - 1) / seg_bytes_;
    every_ = seg_bytes_ < kCheckpointEvery ? seg_bytes_ : kCheckpointEvery;
    const int threads =
        req_.threads < kMaxSegmentThreads ? req_.threads : kMaxSegmentThreads;
    ahead_ = kAheadPerThread * threads;
    nlogs_ = scan_segment_logs(threads);
    segs_ = static_cast<struct segment*>(stream->malloc(
        stream, static_cast<size_t>(nsegs_) * sizeof(struct segment)));
    logs_ = static_cast<struct log_entry*>(stream->malloc(
        stream,
        static_cast<size_t>(nlogs_ * kLogEntries) * sizeof(struct log_entry)));
    free_logs_ = static_cast<struct log_entry**>(stream->malloc(
        stream, static_cast<size_t>(nlogs_) * sizeof(struct log_entry*)));
    // The threads' memos, as the first scan's (lookahead_memo_bytes).
    const uint64_t memo_bytes = lookahead_memo_bytes(
        lookahead_min_parallel(req_.threads_asked), req_.newsize);
    for (int i = 1; i < threads && memo_bytes > 0; i++) {
      memos_[i] = static_cast<struct memo_entry*>(
          stream->malloc(stream, static_cast<size_t>(memo_bytes)));
    }
    // Without room for them, the one scan of write_records.
    int32_t result = 1;
    if (segs_ != nullptr && logs_ != nullptr && free_logs_ != nullptr) {
      result = scan_all(threads);
    }
    for (struct memo_entry* m : memos_) {
      if (m != nullptr) stream->free(stream, m);
    }
    if (free_logs_ != nullptr) stream->free(stream, free_logs_);
    if (logs_ != nullptr) stream->free(stream, logs_);
    if (segs_ != nullptr) {
      for (int64_t k = 0; k < nsegs_; k++) segs_[k].~segment();
      stream->free(stream, segs_);
    }
    return result;
  }

 private:
  int32_t scan_all(int threads) {
    for (int64_t k = 0; k < nsegs_; k++) {
      new (&segs_[k]) segment();
      segs_[k].from = k * seg_bytes_;
      segs_[k].to = k + 1 < nsegs_ ? (k + 1) * seg_bytes_ : req_.newsize;
    }
    for (int64_t i = 0; i < nlogs_; i++)
      free_logs_[i] = logs_ + i * kLogEntries;
    nfree_ = nlogs_;
    first_.start(I_, req_.old, req_.oldsize, req_.new_bytes, req_.newsize,
                 req_.stream, 1, req_.threads_asked, req_.index_ratio,
                 req_.grams_after, req_.grams_after_alone, req_.zero_runs);
    // The builds on every thread: the others scan on meanwhile, but the
    // records wait for the caller's thread.
    shared_.threads = threads;
    first_.share_builds(&shared_);
    struct scan_report where = {&req_, &written_};
    const struct build_report builds = {report_scan, &where};
    if (req_.progress != nullptr) first_.report_builds(&builds);
    setup_ = make_scan_setup(req_, first_);
    segs_[0].status.store(kClaimed, std::memory_order_relaxed);
    segs_[0].used = true;  // the caller's, from the true start
    next_claim_ = 1;
    int32_t result =
        report_progress(req_, bsdiff_stage_scanning, 0, req_.newsize) ? -1 : 0;
    if (result == 0) {
      for (int i = 1; i < threads; i++) {
        try {
          workers_[nworkers_] =
              std::thread(&segmented_scan::work, this, memos_[i]);
        } catch (const std::system_error&) {
          break;  // go on with the threads there are
        }
        nworkers_++;
      }
      {
        // Each thread copies what it needs of first_ as it starts: first_
        // changes once the scan runs.
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return started_ == nworkers_; });
      }
      result = join_all();
    }
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    for (int i = 0; i < nworkers_; i++) workers_[i].join();
    gram_filter_free(&shared_.grams, req_.stream);
    lcp_index_free(&shared_.index, req_.stream);
    if (result == 0 && report_progress(req_, bsdiff_stage_scanning,
                                       req_.newsize, req_.newsize)) {
      return -1;
    }
    return result;
  }

  // The caller's thread: goes through the segments in order from the true
  // start, writing every record.
  int32_t join_all() {
    struct scan_state st = guessed_start(req_, 0, 0);
    bool moved_away = false;  // first_ last scanned somewhere else
    while (st.scan < req_.newsize) {
      first_.build_wanted();
      int64_t k = st.scan / seg_bytes_;
      if (k >= nsegs_) k = nsegs_ - 1;
      struct segment& seg = segs_[k];
      let_go_before(k, st.lastoffset);
      if (st.scan > written_) written_ = st.scan;
      if (!seg.used && !claim(k)) {
        if (seg.status.load(std::memory_order_acquire) != kDone) {
          int64_t j;
          if (claim_ahead(&j)) {
            // Scans ahead while the segment is scanned elsewhere.
            if (scan_segment(&first_, &segs_[j], &req_) != 0) return -1;
            moved_away = true;
            continue;
          }
          wait_for(seg);
          continue;  // scanned, or handed back to be scanned again
        }
        if (!enter(&seg)) continue;
        if (moved_away) first_.move_to(st.scan);
        moved_away = true;  // join() may move the scan on past its windows
        if (bridged_to(seg, st) || seg.closes || seg.offset == st.lastoffset) {
          if (join(&seg, &st) != 0) return -1;
          continue;
        }
        // One long round under another alignment than this one's: it
        // cannot join. So neither can the segments after it scanned so;
        // they are scanned again under this alignment while this thread
        // scans this one.
        scan_again_after(k, st.lastoffset, &seg);
        moved_away = false;
      }
      // The caller's own: scanned from where it truly stands.
      if (moved_away) first_.move_to(st.scan);
      moved_away = false;
      struct true_sink sink = {every_, req_, &written_, seg.to, {}};
      if (scan_on(req_, setup_, first_, I_, &st, sink) != 0) return -1;
    }
    return 0;
  }

  // Whether a bridge made seg's log start where the caller's thread stands.
  static bool bridged_to(const struct segment& seg,
                         const struct scan_state& st) {
    if (!seg.bridged || !st.mid || seg.log[0].close) return false;
    const struct checkpoint here = {st.scan,       st.len,  st.pos,
                                    st.lastoffset, st.scsc, st.oldscore,
                                    st.passed};
    return seg.log[0].at == here;
  }

  // From *st on, scans and writes until it joins seg's log, then writes
  // the records the log's scan closed after that; or until it passes the
  // log.
  int32_t join(struct segment* seg, struct scan_state* st) {
    struct true_sink sink = {every_, req_, &written_, seg->to, {seg}};
    const struct checkpoint here = {st->scan,       st->len,  st->pos,
                                    st->lastoffset, st->scsc, st->oldscore,
                                    st->passed};
    if (!(st->mid && sink.match.joins(here))) {
      if (sink.match.passed()) return 0;
      if (scan_on(req_, setup_, first_, I_, st, sink) != 0) return -1;
      if (sink.match.joined < 0) return 0;
    }
    for (int64_t i = sink.match.joined + 1; i < seg->count; i++) {
      const struct log_entry& e = seg->log[i];
      if (e.close && write_closed(req_, st, e.at.scan, e.at.pos) != 0) {
        return -1;
      }
    }
    // Where the log's scan stopped, now where this one stands.
    const struct log_entry& last = seg->log[seg->count - 1];
    st->scan = last.at.scan;
    st->len = last.at.len;
    st->pos = last.at.pos;
    st->lastoffset = last.at.pos - last.at.scan;
    st->mid = !last.close;
    if (st->mid) {
      st->lastoffset = last.at.lastoffset;
      st->scsc = last.at.scsc;
      st->oldscore = last.at.oldscore;
      st->passed = last.at.passed;
    }
    if (st->scan > written_) written_ = st->scan;
    if (st->scan < req_.newsize &&
        report_progress(req_, bsdiff_stage_scanning, written_, req_.newsize)) {
      return -1;
    }
    return 0;
  }

  // Hands the segments after k that were scanned in one round under
  // another alignment than `offset` back to be scanned again under it.
  // Gives `own`'s log back too: the caller's thread scans it itself.
  void scan_again_after(int64_t k, int64_t offset, struct segment* own) {
    {
      std::lock_guard lock(mu_);
      hand_back_after(k, offset);
      if (own->log != nullptr) {
        free_logs_[nfree_++] = own->log;
        own->log = nullptr;
      }
    }
    cv_.notify_all();
  }
  // The same, under mu_.
  void hand_back_after(int64_t k, int64_t offset) {
    for (int64_t j = k + 1; j < next_claim_; j++) {
      struct segment& s = segs_[j];
      if (s.used || s.log == nullptr) continue;
      const int status = s.status.load(std::memory_order_acquire);
      if (status == kFree) {
        s.offset = offset;
      } else if (status == kClaimed || s.bridging) {
        // Decided once its scan or the bridge into it ends.
        s.again = true;
        s.again_offset = offset;
      } else if (!s.closes && s.offset != offset) {
        s.offset = offset;
        scan_again(&s);
      }
    }
  }
  // Under mu_: hands `s`, scanned, back to be scanned again.
  static void scan_again(struct segment* s) {
    s->count = 0;
    s->bridged = false;
    s->again = false;
    s->status.store(kFree, std::memory_order_relaxed);
  }
  // Under mu_, as the scan of `s` or the bridge into it ends: whether it was
  // handed back meanwhile, and is now to be scanned again.
  static bool again_now(struct segment* s) {
    if (!s->again) return false;
    s->again = false;
    if (s->closes || s->offset == s->again_offset) return false;
    s->offset = s->again_offset;
    scan_again(s);
    return true;
  }

  // Scans `seg` from its guessed start with `la`, keeping its log.
  int32_t scan_segment(lookahead<Index>* la, struct segment* seg,
                       const struct bsdiff_request* report_req) {
    la->move_to(seg->from);
    seg->closes = false;
    struct scan_state st = guessed_start(req_, seg->from, seg->offset);
    struct log_sink<Index> sink = {
      every_, seg, la, la->bytes_compared(), report_req, &written_
    };
    const int32_t r = scan_on(req_, setup_, *la, I_, &st, sink);
    {
      std::lock_guard lock(mu_);
      if (!again_now(seg)) seg->status.store(kDone, std::memory_order_release);
    }
    cv_.notify_all();
    return r;
  }

  // A thread of its own: scans the segments it claims.
  void work(struct memo_entry* memo) {
    lookahead<Index> la;
    la.start_beside(first_, &shared_, memo, 0);
    {
      std::lock_guard lock(mu_);
      started_++;
    }
    cv_.notify_all();
    for (;;) {
      int64_t k;
      struct checkpoint from = {};
      struct log_entry* log = nullptr;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] {
          return quit_ || next_bridge(&from) >= 0 || next_free() >= 0;
        });
        if (quit_) return;
        k = next_bridge(&from);
        if (k >= 0) {
          segs_[k].bridging = true;
          log = free_logs_[--nfree_];
        } else {
          k = take(next_free());
        }
      }
      if (log != nullptr) {
        bridge(&la, k, from, log);
      } else {
        scan_segment(&la, &segs_[k], nullptr);
      }
    }
  }

  // Under mu_: the segment a bridge goes into next, the nearest to the
  // caller's thread, and in *from where it starts; -1 for none now. Both
  // segments scanned, the log before ending within this one, and no bridge
  // into this one from there yet.
  int64_t next_bridge(struct checkpoint* from) const {
    if (nfree_ == 0) return -1;
    for (int64_t t = joining_ > 1 ? joining_ : 1; t < next_claim_; t++) {
      const struct segment& s = segs_[t];
      const struct segment& p = segs_[t - 1];
      // A log is read only once its scan is done: until then its thread
      // writes it without the lock.
      if (s.status.load(std::memory_order_relaxed) != kDone ||
          p.status.load(std::memory_order_relaxed) != kDone || s.used ||
          s.bridging || s.log == nullptr || s.count == 0 || p.bridging ||
          p.log == nullptr || p.count == 0) {
        continue;
      }
      const struct log_entry& end = p.log[p.count - 1];
      if (end.close || end.at.scan < s.from || end.at.scan >= s.to ||
          s.log[s.count - 1].at.scan <= end.at.scan ||
          (s.bridged && !s.log[0].close && s.log[0].at == end.at)) {
        continue;
      }
      *from = end.at;
      return t;
    }
    return -1;
  }

  // Scans the bridge into segment t from `from` with `la`, into `log`, and
  // makes it part of t's log, or t's log in its stead, or gives it up.
  void bridge(lookahead<Index>* la, int64_t t, const struct checkpoint& from,
              struct log_entry* log) {
    struct segment& s = segs_[t];
    la->move_to(from.scan);
    struct scan_state st;
    st.scan = from.scan;
    st.len = from.len;
    st.pos = from.pos;
    st.lastoffset = from.lastoffset;
    st.scsc = from.scsc;
    st.oldscore = from.oldscore;
    st.passed = from.passed;
    st.mid = true;
    struct bridge_sink sink = {every_, log, 0, false, {&s}};
    const bool ran = scan_on(req_, setup_, *la, I_, &st, sink) == 0;
    {
      std::lock_guard lock(mu_);
      struct log_entry* spare = log;
      const struct log_entry& last = log[sink.count - 1];
      if (!ran || again_now(&s)) {
        // Stopped, or handed back meanwhile (hand_back_after): given up.
      } else if (sink.match.joined >= 0) {
        const int64_t rest = s.count - sink.match.joined - 1;
        if (sink.count + rest <= kLogEntries) {
          std::memcpy(log + sink.count, s.log + sink.match.joined + 1,
                      static_cast<size_t>(rest) * sizeof(struct log_entry));
          spare = s.log;
          s.log = log;
          s.count = sink.count + rest;
          s.closes = s.closes || sink.closes;
          s.bridged = true;
        }
      } else if (sink.match.passed() ||
                 (last.close && last.at.scan >= req_.newsize)) {
        spare = s.log;
        s.log = log;
        s.count = sink.count;
        s.closes = sink.closes;
        s.offset = from.lastoffset;
        s.bridged = true;
        // The segment's own scan never came to stand as the true one: those
        // after it scanned so in one round are scanned again as this one
        // ends.
        hand_back_after(t, last_offset(s));
      }
      free_logs_[nfree_++] = spare;
      s.bridging = false;
    }
    cv_.notify_all();
  }

  // Under mu_: the next segment to scan, -1 for none now: one handed back
  // to be scanned again, or else the next new one within reach while a log
  // is free.
  int64_t next_free() const {
    for (int64_t j = joining_ + 1; j < next_claim_; j++) {
      if (segs_[j].log != nullptr &&
          segs_[j].status.load(std::memory_order_relaxed) == kFree) {
        return j;
      }
    }
    return next_claim_ < nsegs_ && next_claim_ < joining_ + ahead_ && nfree_ > 0
               ? next_claim_
               : -1;
  }
  // Under mu_: claims segment k, given by next_free().
  int64_t take(int64_t k) {
    struct segment& s = segs_[k];
    if (k == next_claim_) {
      next_claim_++;
      s.log = free_logs_[--nfree_];
      // Under the alignment its scan is likely to find there: the one the
      // segment before ended under, or the caller's thread's.
      const struct segment& before = segs_[k - 1];
      s.offset =
          before.log != nullptr &&
                  before.status.load(std::memory_order_acquire) == kDone &&
                  before.count > 0
              ? last_offset(before)
              : known_offset_;
    }
    s.count = 0;
    s.status.store(kClaimed, std::memory_order_relaxed);
    return k;
  }

  // Claims segment k for the caller's thread's own scan where no thread
  // has, or gives it back to be scanned again: the segments before it are
  // then past claiming too.
  bool claim(int64_t k) {
    std::lock_guard lock(mu_);
    struct segment& s = segs_[k];
    if (k < next_claim_) {
      if (s.log == nullptr ||
          s.status.load(std::memory_order_relaxed) != kFree) {
        return false;
      }
      free_logs_[nfree_++] = s.log;
      s.log = nullptr;
    } else {
      next_claim_ = k + 1;
    }
    s.status.store(kClaimed, std::memory_order_relaxed);
    s.used = true;
    return true;
  }

  // Claims the next free segment within reach for the caller's thread.
  bool claim_ahead(int64_t* k) {
    std::lock_guard lock(mu_);
    const int64_t j = next_free();
    if (j < 0) return false;
    *k = take(j);
    return true;
  }

  // Waits for another thread to finish scanning `seg`, or to hand it back
  // to be scanned again (hand_back_after). That scan may be
  // waiting for the filter or the index, which only this thread builds: it
  // looks every millisecond whether one was asked for, and builds it.
  void wait_for(const struct segment& seg) {
    wait_until(
        [&] { return seg.status.load(std::memory_order_acquire) != kClaimed; });
  }
  template <typename Ready>
  void wait_until(Ready ready) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, std::chrono::milliseconds(1), ready)) return;
      }
      first_.build_wanted();
    }
  }

  // The caller's thread goes through `seg`, scanned elsewhere, once a
  // bridge into it has run, so that its log holds it; false where the
  // segment was handed back meanwhile.
  bool enter(struct segment* seg) {
    bool entered = false;
    wait_until([&] {
      if (seg->bridging) return false;
      entered = seg->status.load(std::memory_order_relaxed) == kDone;
      seg->used = entered;  // no bridge starts into it from now on
      return true;
    });
    return entered;
  }

  // The caller's thread goes through segment k: the logs of those before it
  // go back, and the threads may claim further on.
  void let_go_before(int64_t k, int64_t offset) {
    if (k <= joining_ && release_from_ >= joining_) return;
    {
      std::lock_guard lock(mu_);
      while (release_from_ < k) {
        struct segment& s = segs_[release_from_];
        if (s.log != nullptr) {
          if (s.status.load(std::memory_order_acquire) != kDone || s.bridging) {
            break;
          }
          free_logs_[nfree_++] = s.log;
          s.log = nullptr;
        }
        release_from_++;
      }
      if (k > joining_) joining_ = k;
      if (next_claim_ < joining_) next_claim_ = joining_;
      known_offset_ = offset;
    }
    cv_.notify_all();
  }

  const struct bsdiff_request& req_;
  const Index* const I_;
  struct scan_setup setup_;
  lookahead<Index> first_;  // the caller's thread's, owning the tables
  struct shared_builds shared_;
  struct segment* segs_ = nullptr;
  struct log_entry* logs_ = nullptr;
  int64_t nsegs_ = 0, seg_bytes_ = 0, ahead_ = 0, nlogs_ = 0;
  int64_t every_ = kCheckpointEvery;  // between checkpoints
  int64_t release_from_ = 0;          // the first segment whose log may be held
  // Where the caller's thread last reported the scan to be: its records
  // are written that far, or nearly.
  int64_t written_ = 0;

  std::thread workers_[kMaxSegmentThreads];
  struct memo_entry* memos_[kMaxSegmentThreads] = {};  // theirs, by thread
  int nworkers_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  // Under mu_: the next segment to claim, the one the caller's thread goes
  // through, the logs free, and whether the threads are to stop.
  int64_t next_claim_ = 0;
  int64_t joining_ = 0;
  int64_t known_offset_ = 0;  // the caller's thread's alignment, of late
  struct log_entry** free_logs_ = nullptr;
  int64_t nfree_ = 0;
  int started_ = 0;  // threads that have set up their scan
  bool quit_ = false;
};

}  // namespace

uint64_t scan_segments_bytes(int64_t newsize, int threads, bool threads_asked) {
  if (!scan_in_segments(newsize, threads, threads_asked)) return 0;
  if (threads > kMaxSegmentThreads) threads = kMaxSegmentThreads;
  const int64_t seg_bytes = scan_segment_bytes(newsize, threads, threads_asked);
  const uint64_t nsegs =
      static_cast<uint64_t>((newsize + seg_bytes - 1) / seg_bytes);
  const uint64_t nlogs = static_cast<uint64_t>(scan_segment_logs(threads));
  return nsegs * sizeof(struct segment) +
         nlogs * kLogEntries * sizeof(struct log_entry) +
         nlogs * sizeof(struct log_entry*) +
         static_cast<uint64_t>(threads - 1) *
             lookahead_memo_bytes(lookahead_min_parallel(threads_asked),
                                  newsize);
}

template <typename Index>
int32_t write_records_in_segments(const struct bsdiff_request& req,
                                  const Index* I) {
  segmented_scan<Index> scan(req, I);
  return scan.run();
}

template int32_t write_records_in_segments(const struct bsdiff_request&,
                                           const int32_t*);
template int32_t write_records_in_segments(const struct bsdiff_request&,
                                           const int64_t*);
template int32_t write_records_in_segments(const struct bsdiff_request&,
                                           const index40*);
