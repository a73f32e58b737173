#pragma once
// Fixed-size records a child process writes on a pipe, read by the parent until the child's end closes. Each
// record is written whole (at most PIPE_BUF bytes), but a read may still return part of one. And the end of
// such a child: killed at a moment of the parent's choosing, which the parent counts from the child's first
// record, so that a slow start (a loaded machine, the sanitizers) never turns a round into a kill before any
// work.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace hub::testing {

template <class T>
std::vector<T> ReadRecords(int fd, const std::function<void(const T&)>& onEach = {}) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::vector<T> out;
  T record{};
  std::size_t got = 0;
  for (;;) {
    const ssize_t r = read(fd, reinterpret_cast<char*>(&record) + got, sizeof record - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
    if (got == sizeof record) {
      out.push_back(record);
      if (onEach) onEach(record);
      got = 0;
    }
  }
  return out;
}

// Kills the child with SIGKILL and reaps it; fails if it had already ended on its own.
inline ::testing::AssertionResult KillChild(pid_t pid) {
  if (kill(pid, SIGKILL) != 0) return ::testing::AssertionFailure() << "kill: errno " << errno;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return ::testing::AssertionFailure() << "waitpid: errno " << errno;
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
    return ::testing::AssertionFailure() << "the child ended on its own with status "
                                         << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return ::testing::AssertionSuccess();
}

// How long a child may take to its first record: only a hung child reaches it, never a slow machine.
inline constexpr std::chrono::seconds kFirstRecordLimit{120};

// A forked child that reports on a pipe, until the parent kills it. Its records are read on a thread of their
// own, so that a full pipe never stalls the child before the kill. Takes the read end of the pipe (and closes
// it); a child still running when this ends (a failed assertion) is killed, so a test never hangs on it.
template <class T>
class ReportingChild {
 public:
  ReportingChild(pid_t pid, int fd)
      : pid_(pid), fd_(fd), reader_([this] {
          bool told = false;
          records_ = ReadRecords<T>(fd_, [&](const T&) {
            if (!std::exchange(told, true)) first_.set_value(true);
          });
          if (!told) first_.set_value(false);  // the child's end closed without a record
        }) {}
  ReportingChild(const ReportingChild&) = delete;
  ReportingChild& operator=(const ReportingChild&) = delete;
  ~ReportingChild() {
    if (!ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      end();
    }
  }

  // True once the first record has come; false when the child's end closed before one, or limit passed.
  bool AwaitFirst(std::chrono::milliseconds limit = kFirstRecordLimit) {
    return firstSeen_.wait_for(limit) == std::future_status::ready && firstSeen_.get();
  }

  // Kills the child and reaps it (see KillChild); its records are then complete.
  ::testing::AssertionResult Kill() {
    auto killed = KillChild(pid_);
    end();
    return killed;
  }

  // Every record the child wrote; complete once Kill has returned.
  const std::vector<T>& Records() const { return records_; }

 private:
  void end() {
    ended_ = true;
    reader_.join();
    ::close(fd_);
  }

  pid_t pid_;
  int fd_;
  bool ended_ = false;
  std::promise<bool> first_;
  std::shared_future<bool> firstSeen_ = first_.get_future().share();
  std::vector<T> records_;
  std::thread reader_;  // last: it uses the members above
};

}  // namespace hub::testing
