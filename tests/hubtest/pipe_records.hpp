#pragma once
// Fixed-size records a child process writes on a pipe, read by the parent until the child's end closes. Each
// record is written whole (at most PIPE_BUF bytes), but a read may still return part of one.

#include <unistd.h>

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

}  // namespace hub::testing
