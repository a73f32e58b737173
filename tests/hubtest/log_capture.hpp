#pragma once
// A log sink for tests: keeps every line a logger writes.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logx/writer.hpp"

namespace hub::testing {

// Keeps every log line; safe from any thread.
class LogCapture final : public logx::Writer {
 public:
  logx::Written Write(std::string_view bytes) override;
  std::vector<std::string> Lines() const;
  // Whether a line contains the text.
  bool Contains(std::string_view text) const;
  // Every line, for failure messages.
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace hub::testing
