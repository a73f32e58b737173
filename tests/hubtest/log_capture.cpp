/*
 * Stores each write as one line under a mutex, without its trailing newlines, and hands out copies
 * or searches what is stored.
 */
#include "hubtest/log_capture.hpp"

namespace hub::testing {

logx::Written LogCapture::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  std::string line(bytes);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  lines_.push_back(std::move(line));
  // The count includes the newlines cut off above: "a\n" is stored as "a" and answers 2, a full
  // write.
  return {bytes.size(), std::nullopt};
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::Contains(std::string_view text) const {
  std::lock_guard lock(mu_);
  for (const std::string& l : lines_) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string LogCapture::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const std::string& l : lines_) out += l + "\n";
  return out;
}

}  // namespace hub::testing
