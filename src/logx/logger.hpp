#pragma once
// The one kind of logger every service of the hub gets. A line is
//   2024-03-01T09:05:07.042Z WARN message
// (the UTC instant with milliseconds, the level word, the message as given and a newline), written to the
// sink in one write, so lines from different tasks never interleave. Logging never fails a caller.

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "logx/writer.hpp"

namespace hub::logx {

using Time = std::chrono::system_clock::time_point;

enum class Level : int { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// "DEBUG", "INFO", "WARN"; every other number reads "ERROR".
std::string_view String(Level level);

// The level named by a configuration text: trimmed and lowered, "debug", "warn"/"warning" and "error" name
// theirs; anything else, the empty text included, is INFO.
Level ParseLevel(std::string_view text);

// "2024-03-01T09:05:07.042Z": the instant in UTC, milliseconds truncated; the form every record uses.
std::string Stamp(Time t);

class Logger;
class StdLogger;

// A logger on out with that minimum, stamped with now (the system time when empty). Log lines always carry
// the computer's time, never the hub's corrected clock.
Logger New(std::shared_ptr<Writer> out, Level min, std::function<Time()> now = {});
// A logger that writes nothing: its minimum (4) lies above every level and its sink drops everything.
Logger Discard();

// A handle: copies share one sink and one lock. A default-made Logger is absent and writes nothing, so a
// service may log through whatever it was given.
class Logger {
 public:
  Logger() = default;

  template <class... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) const {
    logf(Level::Debug, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) const {
    logf(Level::Info, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> format, Args&&... args) const {
    logf(Level::Warn, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) const {
    logf(Level::Error, format, std::forward<Args>(args)...);
  }

  // Writes one line when the level is at or above the minimum; the write's result is ignored.
  void log(Level level, std::string_view message) const;
  // True when a line of this level would be written.
  bool Enabled(Level level) const;

  // A line logger for libraries that want one: everything it prints is logged here at the given level.
  std::shared_ptr<StdLogger> Std(Level level) const;

 private:
  struct State {
    Level min;
    std::shared_ptr<Writer> out;
    std::mutex mu;  // held for one line's write; always taken before the sink's own lock
    std::function<Time()> now;
  };
  explicit Logger(std::shared_ptr<State> s) : s_(std::move(s)) {}
  friend Logger New(std::shared_ptr<Writer> out, Level min, std::function<Time()> now);
  friend Logger Discard();

  template <class... Args>
  void logf(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    if (!Enabled(level)) return;
    log(level, fmt::format(format, std::forward<Args>(args)...));
  }

  std::shared_ptr<State> s_;
};

// A standard line logger with no prefix and no flags. Each chunk written to it is one message: its trailing
// newlines are removed and the rest is logged; the chunk always counts as written whole.
class StdLogger final : public Writer {
 public:
  StdLogger(Logger logger, Level level) : logger_(std::move(logger)), level_(level) {}

  Written Write(std::string_view chunk) override;
  // Prints one message, as a line logger does: a newline is added when it lacks one.
  void Print(std::string_view message);
  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  Logger logger_;
  Level level_;
};

}  // namespace hub::logx
