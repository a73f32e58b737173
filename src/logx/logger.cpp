/*
 * Builds log lines and hands them to a sink, beside the plain sinks and the reading of a level's
 * name. A message is checked against the minimum held in a state that copied handles share, then
 * stamped and joined into one string outside the lock, and only its write happens under the lock.
 * The library adapter strips a chunk's newlines and sends it down that same path. Sinks answer
 * with a count and an optional error, which the logger drops.
 */
#include "logx/logger.hpp"

#include <unistd.h>

#include <cerrno>

#include "domain/instant.hpp"
#include "files/files.hpp"

namespace hub::logx {

namespace {

class DropWriter final : public Writer {
 public:
  Written Write(std::string_view bytes) override { return {bytes.size(), std::nullopt}; }
};

// Borrows the descriptor: nothing here closes it.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Written Write(std::string_view bytes) override {
    Written w;
    while (w.N < bytes.size()) {
      // A write may take only part of the bytes, so the next one starts where it stopped. If 60 of
      // 100 bytes go out and the next call fails, the result is N = 60 with the error.
      const ssize_t n = ::write(fd_, bytes.data() + w.N, bytes.size() - w.N);
      if (n < 0) {
        if (errno == EINTR) continue;
        w.Error = files::PathError("write", "/dev/stderr", errno);
        break;
      }
      w.N += static_cast<std::size_t>(n);
    }
    return w;
  }

 private:
  int fd_;
};

class TeeWriter final : public Writer {
 public:
  explicit TeeWriter(std::vector<std::shared_ptr<Writer>> writers) : writers_(std::move(writers)) {}
  Written Write(std::string_view bytes) override {
    // Sinks are served in the order given, and the first error or short count ends the round: the
    // sinks after it never get these bytes.
    for (const auto& w : writers_) {
      Written r = w->Write(bytes);
      if (r.Error) return r;
      if (r.N != bytes.size()) return {r.N, base::Err(std::string("short write"))};
    }
    return {bytes.size(), std::nullopt};
  }

 private:
  std::vector<std::shared_ptr<Writer>> writers_;
};

// The whitespace a configuration text is trimmed of: ASCII and Unicode spaces, as UTF-8.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::string_view kWide[] = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (std::string_view w : kWide) {
    if (s.substr(i).starts_with(w)) return w.size();
  }
  return 0;
}

// UTF-8 can't be read backwards directly, so each length from 1 to 3 is tried and must match
// exactly. For U+00A0 (C2 A0), length 1 sees only A0 and finds nothing, then length 2 matches.
std::size_t spaceBefore(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (spaceAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::shared_ptr<Writer> Stderr() { return std::make_shared<FdWriter>(STDERR_FILENO); }

std::shared_ptr<Writer> Tee(std::vector<std::shared_ptr<Writer>> writers) {
  return std::make_shared<TeeWriter>(std::move(writers));
}

std::string_view String(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    default: return "ERROR";
  }
}

Level ParseLevel(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    const std::size_t n = spaceAt(text, begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    const std::size_t n = spaceBefore(text.substr(0, end), end);
    if (n == 0) break;
    end -= n;
  }
  std::string word;
  for (std::size_t i = begin; i < end; ++i) {
    const char c = text[i];
    // Unicode lowering maps the dotted capital I (U+0130) to a plain "i", so "WARNİNG" names WARN too.
    if (text.substr(i).starts_with("\u0130")) {
      word += 'i';
      // U+0130 takes two bytes, so this skips the second one.
      ++i;
      continue;
    }
    // Bytes outside A to Z stay as they are, so a word with other non-ASCII letters matches no
    // name and ends as Info.
    word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (word == "debug") return Level::Debug;
  if (word == "warn" || word == "warning") return Level::Warn;
  if (word == "error") return Level::Error;
  return Level::Info;
}

std::string Stamp(Time t) { return domain::FormatInstant(t); }

Logger New(std::shared_ptr<Writer> out, Level min, std::function<Time()> now) {
  auto s = std::make_shared<Logger::State>();
  s->min = min;
  // A null sink is replaced here, so log can call it unchecked.
  s->out = out ? std::move(out) : std::make_shared<DropWriter>();
  s->now = now ? std::move(now) : [] { return std::chrono::system_clock::now(); };
  return Logger(std::move(s));
}

// The cast is well defined, as Level has int as its fixed underlying type.
Logger Discard() { return New(std::make_shared<DropWriter>(), static_cast<Level>(4)); }

bool Logger::Enabled(Level level) const {
  return s_ != nullptr && static_cast<int>(level) >= static_cast<int>(s_->min);
}

void Logger::log(Level level, std::string_view message) const {
  // Must come before s_ is used, which is null in a default-made Logger. StdLogger calls log
  // directly, without the check in logf.
  if (!Enabled(level)) return;
  const std::string_view word = String(level);
  // The clock is read before the lock is taken: lines from two threads may land out of stamp
  // order, and a supplied clock may be called concurrently.
  std::string line = Stamp(s_->now());
  // The 3 covers two spaces and the newline.
  line.reserve(line.size() + word.size() + message.size() + 3);
  line += ' ';
  line += word;
  line += ' ';
  line += message;
  line += '\n';
  std::lock_guard lock(s_->mu);
  (void)s_->out->Write(line);
}

std::shared_ptr<StdLogger> Logger::Std(Level level) const { return std::make_shared<StdLogger>(*this, level); }

Written StdLogger::Write(std::string_view chunk) {
  // Only trailing newlines go: "a\nb\n" is logged as one message that still spans two lines, and
  // "\n" alone as an empty message.
  std::string_view message = chunk;
  while (message.ends_with('\n')) message.remove_suffix(1);
  logger_.log(level_, message);
  return {chunk.size(), std::nullopt};
}

void StdLogger::Print(std::string_view message) {
  if (message.ends_with('\n')) {
    (void)Write(message);
    return;
  }
  std::string line(message);
  line += '\n';
  (void)Write(line);
}

}  // namespace hub::logx
