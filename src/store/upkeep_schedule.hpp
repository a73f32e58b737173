#pragma once
// When the log's copier (store/checkpointer.hpp) copies, restarts the log, cuts its file back and says what
// it sees in the hub's log: the marks in the log's pages and the times, what the commits and the outcomes of
// its steps do to them, and what it learns of another program's reads. A plain value, with neither SQLite nor
// a task: the copier keeps it under its lock, asks it what is due and tells it what each step met. Internal
// to the store.
//
// Another program's reads (a backup or sync tool, a database browser, a virus scan) the hub cannot see begin
// or end; it sees the frame of the log at which one holds a copy, and when the commits brought the log to
// that frame and past it, which tells when that read began, and what a hold of the writer waited for. From
// that it keeps how long one of their reads lasts (Need): as long at least as one has been seen on, never
// longer than the last one seen end lasted, and forgotten slowly as holds that waited for them go through. A
// hold that waits for such a read waits also for the next one, begun while it copies; so a hold holds the
// writer for them only while the wait the log's size allows covers a read and a little more (kAimSlack), and
// only once the read on the copy is so far on that its end and a whole read after it fit in that wait.

#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <vector>

#include "store/db.hpp"

namespace hub::store {

class UpkeepSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a restart that another program's read held up waits before its next try: the first wait,
  // doubled after each try that found the copy held where the last one left it, up to the longest.
  static constexpr std::chrono::milliseconds kFirstRetry{100};
  static constexpr std::chrono::milliseconds kLastRetry{2000};
  // How long commits must pause before the copier copies what they added past its last copy.
  static constexpr std::chrono::milliseconds kPauseBeforeRest{1000};
  // How long a restart holding the writer may wait for another program's read, by the log's size: a commit's
  // hold at the restart's mark, kWaitAtEightTimes at eight times the mark, growing as much for each mark more
  // up to kLongestWait, which leaves a command waiting behind it well within half a second; never longer,
  // however long a commit takes.
  static constexpr std::chrono::milliseconds kWaitAtEightTimes{200};
  static constexpr std::chrono::milliseconds kLongestWait{300};
  // How much more than one of another program's reads the wait must give before a hold waits for them: the
  // next read begins some ms after one ends, and the hold copies meanwhile.
  static constexpr std::chrono::milliseconds kAimSlack{20};
  // How long no read of another program's may have been seen before the hub's log says that the log is back
  // under its bound: once while the reads go on, and once when they have ended.
  static constexpr std::chrono::seconds kQuietBeforeBack{10};
  // How many commits' frames and times are kept, to tell when a read on a frame began.
  static constexpr std::size_t kCommitsKept = 4096;

  // How a restart went, with the frames copied when it ended.
  enum class Restart { Done, StartedMeanwhile, GaveWay, HeldByOwnReads, HeldElsewhere, Failed };
  struct Outcome {
    Restart how = Restart::Failed;
    int copied = 0;
    Clock::duration held{};  // how long a hold of the writer waited for reads, the commands behind it
  };

  // What a hold of the writer met of the reads it waited for, on the upkeep's clock.
  struct Held {
    Clock::duration waited{};  // in all
    // A read held its copy until then (the last look), and it went through then; none: it did not wait
    // for the copy, or did not go through.
    std::optional<Clock::time_point> copyWaitEnded, copied;
    bool own = false;   // one of the hub's own reads may have been what it waited for last
    bool done = false;  // the log restarted
  };

  // One step of the copier's, as it fell due.
  struct Step {
    int pages = 0;         // the log's pages then
    long long starts = 0;  // how often the log had started again
    bool restart = false;  // a restart, else a copy beside the commits
    bool cut = false;      // the log has started again since the last cut of its file
  };

  explicit UpkeepSchedule(LogLimits limits);

  // The longest a restart holding the writer waits for another program's read with the log at pages, when a
  // commit holds the writer for commit (see kWaitAtEightTimes).
  static Clock::duration OutsideWait(int pages, int restartPages, Clock::duration commit);
  // The fewest pages of the log at which OutsideWait gives need at least; none when it never does.
  static std::optional<int> CoverPages(Clock::duration need, int restartPages, Clock::duration commit);

  // ---- on a commit ----

  // A commit left the log with pages at now: whether the copier has a step to take (a mark reached, or the
  // log started again from its beginning, which sets the marks afresh and may have its file cut).
  bool Committed(int pages, Clock::time_point now);

  // ---- when due ----

  // Whether a step is due at now, a commit holding the writer for commit.
  bool Due(Clock::time_point now, Clock::duration commit) const;
  // When a step falls due if no commit comes first: Clock::time_point::min() when one is due whatever the
  // time, max() when only a commit makes one due.
  Clock::time_point DueAt(Clock::duration commit) const;
  // The step due at now.
  Step Take(Clock::time_point now, Clock::duration commit);

  // ---- during a restart ----

  int Pages() const { return logPages_; }
  long long Starts() const { return starts_; }
  // Commands came while the restart copied up to frame log: it gives way to them until their next pause,
  // unless the log has grown half a restart's pages past its mark.
  bool GivesWay(int log) const;
  // A look found another program's read holding the copy at frame: whether a hold of the writer may wait
  // may for it now. Otherwise the next try comes when the read is far enough on, or later.
  bool HoldFor(int frame, Clock::time_point now, Clock::duration may);
  // A look found no read of another program's on the copy: how long a hold may wait for one on the log's last
  // frames, which holds the restart alone; zero (it only looks) while their reads take longer than may.
  Clock::duration HoldBeside(Clock::time_point now, Clock::duration may);
  // What a hold that waited for another program's reads, or that they held up, met; frames: the log's when
  // it held the writer.
  void HoldEnded(const Held& h, int frames, Clock::time_point now);

  // ---- after each step ----

  // The step ended so; its frames copied and what a hold waited are in the outcome.
  void After(const Step& step, const Outcome& done, Clock::time_point now, Clock::duration commit);

  // ---- the hub's log ----

  // A restart that another program's read held up, the log's file of bytes: whether to say that the log is
  // past its bound while that program reads. Once until it is said to be back, and only of a read known to be
  // another program's (held for by a hold, or seen at the same frame by two looks): one look alone may have
  // found the copy held by a commit of the hub's for a moment.
  bool SayHeld(std::int64_t bytes);
  // Whether to say that the log is back under its bound: it has started again since it was said to be past
  // it, its file is under the bound, and no read of another program's has been seen for kQuietBeforeBack
  // (held for by a hold, or seen at the same frame by two looks).
  bool SayBack(std::int64_t bytes, Clock::time_point now);

  // How long another program's reads last, as learned; how long the next try waits while the same read holds
  // the copy.
  Clock::duration Need() const { return need_; }
  std::chrono::milliseconds Retry() const { return retry_; }
  // Commits came past the last copy, which are copied once they pause.
  bool Behind() const { return behind_; }

 private:
  // When the read on frame began, as the commits tell: after the commit that brought the log to it, before
  // the next one (or before now, when none has come since).
  struct Began {
    Clock::time_point after, before;
  };
  Began began(int frame, Clock::time_point now) const;
  Clock::time_point restartTime(Clock::duration commit) const;
  // The wait a hold must give beyond one of their reads: kAimSlack, or as much as a read when they are
  // shorter.
  static Clock::duration slack(Clock::duration need);
  // A look found the copy no longer held where the last one found it: the read there has ended.
  void lastEnded(Clock::time_point now);

  const LogLimits limits_;

  // The marks: the log's pages after the last commit, the sizes at which the next copy and the next restart
  // are due, the size from which a held-up restart may wait as long as another program's reads take, when a
  // held-up restart is tried again at the latest, when a hold that gave up may be followed by the next
  // (once the commands have had the writer for as long, and kFirstRetry at least: no command waits behind
  // two holds in a row), when the last commit came, and how often the log has started again.
  int logPages_ = 0;
  int copyAt_ = 0;
  int restartAt_ = 0;
  int coverAt_ = INT_MAX;
  Clock::time_point retryAt_{};
  Clock::time_point holdAgainAt_{};
  Clock::time_point committedAt_{};
  long long starts_ = 0;
  long long cutAt_ = 0;  // the starts when the log's file was last cut back
  // The last copy left commits in the log past it, since then.
  bool behind_ = false;
  Clock::time_point behindSince_{};
  // How long the commits must pause before a restart below half a restart's pages past its mark: a commit's
  // hold, doubled each time the commands came back while its copies ran.
  Clock::duration lull_{};

  // The commits since the log last started again, oldest first, the last kCommitsKept of them: the log's
  // frames after each, and when it came.
  struct Commit {
    int frames;
    Clock::time_point at;
  };
  std::vector<Commit> commits_;
  std::size_t oldest_ = 0;  // in commits_, once it is full

  // Another program's reads: the frame at which one was last seen holding the copy (-1: none), when it
  // began, when a try last looked, and when one was last seen at all; how long they last, and the wait of
  // the next try while the same one holds the copy. A hold that copied while one of theirs began tells when
  // (on the log's frames then).
  int heldAt_ = -1;
  Began heldSince_{};
  Clock::time_point lastLook_{};
  Clock::time_point seenOutside_{};
  bool knownOutside_ = false;  // the read on the copy, or the last one a hold met, is another program's
  Clock::duration need_{};
  std::chrono::milliseconds retry_ = kFirstRetry;
  // A try was put off until the read on the copy is far enough on for a hold (HoldFor); when the step that
  // looked was taken.
  std::optional<Clock::time_point> aimAt_;
  Clock::time_point takenAt_{};
  int beganInHold_ = -1;
  Began beganInHoldSince_{};

  // The hub's log said that the log is past its bound, at that count of starts.
  bool warned_ = false;
  long long warnedAt_ = 0;
};

}  // namespace hub::store
