#pragma once
// Fixed-size records a child process writes on a pipe, read by the parent until the child's end closes. Each
// record is written whole (at most PIPE_BUF bytes), but a read may still return part of one. And the end of
// such a child: killed at a moment of the parent's choosing.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <type_traits>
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

}  // namespace hub::testing
