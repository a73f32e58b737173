#include "store/upkeep_schedule.hpp"

#include <algorithm>

namespace hub::store {

UpkeepSchedule::UpkeepSchedule(LogLimits limits)
    : limits_(limits), copyAt_(limits.CopyPages), restartAt_(limits.RestartPages) {
  commits_.reserve(kCommitsKept);
}

UpkeepSchedule::Clock::duration UpkeepSchedule::OutsideWait(int pages, int restartPages,
                                                            Clock::duration commit) {
  const Clock::duration flat = std::min<Clock::duration>(commit, kLongestWait);
  if (pages <= restartPages || restartPages <= 0 || commit >= kWaitAtEightTimes) return flat;
  const double past = static_cast<double>(pages - restartPages) / restartPages;
  const auto grown =
      commit + std::chrono::duration_cast<Clock::duration>((kWaitAtEightTimes - commit) * past / 7);
  return std::min<Clock::duration>(grown, kLongestWait);
}

std::optional<int> UpkeepSchedule::CoverPages(Clock::duration need, int restartPages,
                                              Clock::duration commit) {
  if (need <= std::min<Clock::duration>(commit, kLongestWait)) return 0;
  // Past that the wait grows only while a commit is shorter than kWaitAtEightTimes, and up to kLongestWait.
  if (restartPages <= 0 || need > kLongestWait || commit >= kWaitAtEightTimes) return std::nullopt;
  const double past = 7.0 * static_cast<double>((need - commit).count()) /
                      static_cast<double>((kWaitAtEightTimes - commit).count());
  const double at = restartPages * (1.0 + past) + 1;
  if (!(at < INT_MAX)) return std::nullopt;
  return static_cast<int>(at);
}

UpkeepSchedule::Clock::duration UpkeepSchedule::slack(Clock::duration need) {
  return std::min<Clock::duration>(need, kAimSlack);
}

// ---- on a commit ----

bool UpkeepSchedule::Committed(int pages, Clock::time_point now) {
  bool due = false;
  if (pages < logPages_) {  // the log started again from its beginning
    copyAt_ = limits_.CopyPages;
    restartAt_ = limits_.RestartPages;
    coverAt_ = INT_MAX;
    ++starts_;
    // No read is on a frame of the log before: a restart waits for every one to end.
    commits_.clear();
    oldest_ = 0;
    heldAt_ = -1;
    beganInHold_ = -1;
    aimAt_.reset();
    due = true;  // its file may be cut back
  }
  logPages_ = pages;
  committedAt_ = now;
  if (commits_.size() < kCommitsKept) {
    commits_.push_back({pages, now});
  } else {
    commits_[oldest_] = {pages, now};
    oldest_ = (oldest_ + 1) % commits_.size();
  }
  return due || pages >= copyAt_ || pages >= restartAt_;
}

// ---- when due ----

UpkeepSchedule::Clock::time_point UpkeepSchedule::restartTime(Clock::duration commit) const {
  // A restart that another program's read held up is tried again at its time, or once the log has grown so
  // far that a hold may wait for that program's reads, not before; after a hold that gave up, not before the
  // commands have had their turn; and below half a restart's pages past its mark, once the commits have
  // paused.
  Clock::time_point at = logPages_ >= coverAt_ ? Clock::time_point::min() : retryAt_;
  at = std::max(at, holdAgainAt_);
  if (logPages_ < restartAt_ + limits_.RestartPages / 2)
    at = std::max(at, committedAt_ + std::max(lull_, commit));
  return at;
}

UpkeepSchedule::Clock::time_point UpkeepSchedule::DueAt(Clock::duration commit) const {
  if (logPages_ >= copyAt_ || starts_ != cutAt_) return Clock::time_point::min();
  Clock::time_point at = Clock::time_point::max();
  if (logPages_ >= restartAt_) at = std::min(at, restartTime(commit));
  // Commits that overtook the last copy are copied once they pause, so that the file holds every commit and
  // the log can start again while the hub is quiet, rather than at the next mark.
  if (behind_) at = std::min(at, std::max(committedAt_, behindSince_) + kPauseBeforeRest);
  return at;
}

bool UpkeepSchedule::Due(Clock::time_point now, Clock::duration commit) const {
  return now >= DueAt(commit);
}

UpkeepSchedule::Step UpkeepSchedule::Take(Clock::time_point now, Clock::duration commit) {
  const Step s{.pages = logPages_,
               .starts = starts_,
               .restart = logPages_ >= restartAt_ && now >= restartTime(commit),
               .cut = starts_ != cutAt_};
  cutAt_ = starts_;
  takenAt_ = now;
  return s;
}

// ---- during a restart ----

bool UpkeepSchedule::GivesWay(int log) const {
  return logPages_ > log && logPages_ < restartAt_ + limits_.RestartPages / 2;
}

UpkeepSchedule::Began UpkeepSchedule::began(int frame, Clock::time_point now) const {
  Began b{.after = Clock::time_point{}, .before = now};
  // Newest first: the first commit past the frame, then the one that brought the log to it.
  for (std::size_t i = 0; i < commits_.size(); ++i) {
    const std::size_t at = (oldest_ + commits_.size() - 1 - i) % commits_.size();
    if (commits_[at].frames > frame) {
      b.before = commits_[at].at;
      continue;
    }
    b.after = commits_[at].at;
    break;
  }
  if (frame == beganInHold_) {
    b.after = std::max(b.after, beganInHoldSince_.after);
    b.before = std::min(b.before, beganInHoldSince_.before);
  }
  b.after = std::min(b.after, b.before);
  return b;
}

void UpkeepSchedule::lastEnded(Clock::time_point now) {
  // It lasted no longer than from its start until now: their reads have got shorter.
  if (heldAt_ >= 0) need_ = std::min<Clock::duration>(need_, now - heldSince_.after);
}

bool UpkeepSchedule::HoldFor(int frame, Clock::time_point now, Clock::duration may) {
  aimAt_.reset();
  if (frame == heldAt_) {
    // Seen twice: a read, not a commit of the hub's that had not let go of its own (a look now and then
    // finds the copy held by one, for a moment).
    seenOutside_ = now;
    knownOutside_ = true;
    retry_ = std::min<std::chrono::milliseconds>(2 * retry_, kLastRetry);
  } else {
    knownOutside_ = false;
    lastEnded(now);
    heldAt_ = frame;
    heldSince_ = began(frame, now);
    retry_ = kFirstRetry;
  }
  lastLook_ = now;
  // On at least since the commit after its frame.
  const Clock::duration age = now - heldSince_.before;
  need_ = std::max(need_, age);
  if (need_ + slack(need_) > may) return false;
  // The hold waits for the rest of this read and for the whole of the next, begun as it copies: both fit in
  // its wait once this one has lasted 2 × need − may, and it may end at need. Before that the next try is
  // aimed at the middle, less the time this one took to look, which the next takes too.
  const Clock::duration from = 2 * need_ - may;
  if (age >= from) return true;
  aimAt_ = heldSince_.before + (from + need_) / 2 - (now - takenAt_);
  return false;
}

UpkeepSchedule::Clock::duration UpkeepSchedule::HoldBeside(Clock::time_point now, Clock::duration may) {
  lastEnded(now);
  heldAt_ = -1;
  lastLook_ = now;
  retry_ = kFirstRetry;
  aimAt_.reset();
  return need_ > may ? Clock::duration{} : may;
}

void UpkeepSchedule::HoldEnded(const Held& h, int frames, Clock::time_point now) {
  if (h.own) return;
  if (h.waited > Clock::duration{} || !h.done) {
    seenOutside_ = now;
    knownOutside_ = true;
  }
  // The read the copy waited for had ended by the copy's last look.
  if (h.copyWaitEnded && heldAt_ >= 0)
    need_ = std::min<Clock::duration>(need_, *h.copyWaitEnded - heldSince_.after);
  if (h.done) {
    // Forgotten slowly, but for the read the restart waited for, begun before the copy went through.
    if (h.waited > Clock::duration{})
      need_ = std::max<Clock::duration>(need_ - need_ / 8, h.copied ? now - *h.copied : Clock::duration{});
    return;
  }
  if (h.copied) {
    // A read begun while it copied, on the log's frames of the hold, outlasted its wait: the next look finds
    // it there.
    need_ = std::max<Clock::duration>(need_, now - *h.copied);
    beganInHold_ = frames;
    beganInHoldSince_ = {.after = h.copyWaitEnded.value_or(*h.copied - h.waited), .before = *h.copied};
    return;
  }
  // The read on the copy outlasted the wait.
  if (heldAt_ >= 0) need_ = std::max<Clock::duration>(need_, now - heldSince_.before);
}

// ---- after each step ----

void UpkeepSchedule::After(const Step& step, const Outcome& done, Clock::time_point now,
                           Clock::duration commit) {
  // Commits that came while it copied are in the log after the frames it took.
  behind_ = starts_ == step.starts && done.how != Restart::Failed && done.copied < logPages_;
  if (behind_) behindSince_ = now;
  // The next marks count from this copy, unless the log has started again meanwhile and the commit that
  // started it set them afresh. After a restart the next commit starts the log again, and sets them then.
  if (starts_ != step.starts) {
    lull_ = {};
    return;
  }
  copyAt_ = step.pages + limits_.CopyPages;
  if (!step.restart) return;
  switch (done.how) {
    case Restart::Done:
      restartAt_ = step.pages + limits_.RestartPages;
      coverAt_ = INT_MAX;
      lull_ = {};
      break;
    case Restart::HeldElsewhere:
      coverAt_ = INT_MAX;
      if (done.held > Clock::duration{})
        holdAgainAt_ = now + std::max<Clock::duration>(done.held, kFirstRetry);
      if (aimAt_) {
        // Put off until the read on the copy is far enough on.
        retryAt_ = *aimAt_;
        aimAt_.reset();
        break;
      }
      retryAt_ = now + retry_;
      // The size of the log from which a hold may wait for that program's reads.
      if (const std::optional<int> at = CoverPages(need_ + slack(need_), limits_.RestartPages, commit))
        coverAt_ = std::max(step.pages + 1, *at);
      break;
    case Restart::Failed:
      retryAt_ = now + kFirstRetry;
      break;
    // The commands came back while it copied: the next pause must be longer.
    case Restart::GaveWay:
      lull_ = std::min<Clock::duration>(2 * std::max(lull_, commit), kPauseBeforeRest);
      break;
    // The reads it waited for have ended, or run on: the next try comes at once.
    case Restart::HeldByOwnReads:
    case Restart::StartedMeanwhile:
      break;
  }
}

// ---- the hub's log ----

bool UpkeepSchedule::SayHeld(std::int64_t bytes) {
  if (warned_ || !knownOutside_ || bytes <= limits_.WarnBytes) return false;
  warned_ = true;
  warnedAt_ = starts_;
  return true;
}

bool UpkeepSchedule::SayBack(std::int64_t bytes, Clock::time_point now) {
  if (!warned_ || starts_ == warnedAt_ || bytes > limits_.WarnBytes || now - seenOutside_ < kQuietBeforeBack)
    return false;
  warned_ = false;
  return true;
}

}  // namespace hub::store
