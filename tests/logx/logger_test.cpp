/*
 * Pins down the words for log levels, the form of time stamps, and what a Logger hands to the
 * Writer beneath it. Where lines are compared, New gets a Capture as sink and a clock fixed at
 * kAt, so the expected text can be spelled out byte for byte and the Write calls counted. A
 * message passes the level check, gains stamp, level and newline, and reaches the sink in a single
 * Write. Writers that fail stand in at the end, to show that a Logger swallows the error while Tee
 * hands it back.
 */
#include "logx/logger.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace hub::logx {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Keeps every write as it came, one entry per write.
class Capture final : public Writer {
 public:
  Written Write(std::string_view bytes) override {
    // Copies the bytes: a string_view owns nothing, so the caller's buffer may be gone by the time
    // the test looks.
    writes.emplace_back(bytes);
    return {bytes.size(), std::nullopt};
  }
  std::vector<std::string> writes;
};

// The 999us lie beyond the milliseconds on purpose: cutting gives .042, rounding would give .043.
const Time kAt = sys_days{2024y / 3 / 1} + 9h + 5min + 7s + 42ms + 999us;

TEST(Level, WordsAndParsing) {
  EXPECT_EQ(String(Level::Debug), "DEBUG");
  EXPECT_EQ(String(Level::Info), "INFO");
  EXPECT_EQ(String(Level::Warn), "WARN");
  EXPECT_EQ(String(Level::Error), "ERROR");
  EXPECT_EQ(String(static_cast<Level>(4)), "ERROR");
  // A negative number gives ERROR too, not the lowest word.
  EXPECT_EQ(String(static_cast<Level>(-1)), "ERROR");

  // Blanks are trimmed at both ends only, the no-break space and U+3000 included, so "warn ing" is
  // no level. The dotted capital U+0130 counts as an i. Text must match a whole word, and whatever
  // matches none becomes Info.
  const struct {
    std::string_view text;
    Level want;
  } cases[] = {
      {"debug", Level::Debug},   {" DeBuG\n", Level::Debug},        {"warn", Level::Warn},
      {"  WaRnInG\t", Level::Warn}, {"\u00a0warning\u3000", Level::Warn}, {"WARN\u0130NG", Level::Warn},
      {"Error", Level::Error},   {"info", Level::Info},             {"", Level::Info},
      {"verbose", Level::Info},  {"warn ing", Level::Info},         {"errors", Level::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << "ParseLevel(\"" << c.text << "\")";
}

TEST(Stamp, IsUTCWithTruncatedMilliseconds) {
  EXPECT_EQ(Stamp(kAt), "2024-03-01T09:05:07.042Z");
  EXPECT_EQ(Stamp(Time{}), "1970-01-01T00:00:00.000Z");
  // The last millisecond of a year: rounding up anywhere would carry into 2000.
  EXPECT_EQ(Stamp(sys_days{1999y / 12 / 31} + 23h + 59min + 59s + 999ms), "1999-12-31T23:59:59.999Z");
}

TEST(Logger, WritesOneWholeLineAtOrAboveTheMinimum) {
  auto out = std::make_shared<Capture>();
  const Logger log = New(out, Level::Info, [] { return kAt; });
  log.Debugf("hidden {}", 1);
  log.Infof("açıldı: {} kayıt", 12);
  log.Warnf("prune: {}", "disk dolu");
  log.Errorf("two\nlines");  // a newline inside a message stays as it is
  const Logger copy = log;     // copies share the sink
  // An empty message still makes a line, ending in the blank after the level.
  copy.Errorf("{}", "");
  // Comparing the whole vector also counts the writes: five messages, four entries, the Debugf one
  // missing.
  EXPECT_EQ(out->writes, (std::vector<std::string>{
                             "2024-03-01T09:05:07.042Z INFO açıldı: 12 kayıt\n",
                             "2024-03-01T09:05:07.042Z WARN prune: disk dolu\n",
                             "2024-03-01T09:05:07.042Z ERROR two\nlines\n",
                             "2024-03-01T09:05:07.042Z ERROR \n",
                         }));
}

TEST(Logger, AbsentAndDiscardWriteNothing) {
  // A default-made Logger has no sink, yet its calls, and those through what Std returns, must
  // work.
  const Logger absent;
  absent.Errorf("x {}", 1);
  absent.Std(Level::Error)->Print("x");
  EXPECT_FALSE(absent.Enabled(Level::Error));
  const Logger discard = Discard();
  discard.Errorf("x");
  EXPECT_FALSE(discard.Enabled(Level::Error));
}

TEST(Logger, StdLoggerLogsEachMessageOnceWithoutItsNewlines) {
  auto out = std::make_shared<Capture>();
  const Logger log = New(out, Level::Info, [] { return kAt; });
  // The variable does not hide the namespace: before :: only namespaces and types are looked up,
  // so std::vector below still resolves.
  auto std = log.Std(Level::Warn);
  std->Print("x");
  const Written w = std->Write("http: TLS handshake error\n\n");
  // N counts what was passed in, 25 characters and two newlines, not the longer line that reached
  // the sink.
  EXPECT_EQ(w.N, 27u);
  EXPECT_FALSE(w.Error);
  EXPECT_EQ(out->writes, (std::vector<std::string>{
                             "2024-03-01T09:05:07.042Z WARN x\n",
                             "2024-03-01T09:05:07.042Z WARN http: TLS handshake error\n",
                         }));
  log.Std(Level::Debug)->Print("below the minimum");
  EXPECT_EQ(out->writes.size(), 2u);
}

TEST(Logger, AFailingSinkIsIgnored) {
  struct Broken final : Writer {
    Written Write(std::string_view) override { return {0, base::Err(std::string("disk full"))}; }
  };
  const Logger log = New(std::make_shared<Broken>(), Level::Debug);
  log.Errorf("lost");  // nothing to see, nothing thrown
}

TEST(Tee, WritesToEachInTurnAndStopsAtTheFirstFailure) {
  struct Broken final : Writer {
    Written Write(std::string_view) override { return {0, base::Err(std::string("disk full"))}; }
  };
  auto a = std::make_shared<Capture>(), b = std::make_shared<Capture>();
  auto both = Tee({a, b});
  // The count is that of one writer, 5, not the sum over both.
  EXPECT_EQ(both->Write("line\n").N, 5u);
  auto broken = Tee({a, std::make_shared<Broken>(), b});
  const Written w = broken->Write("next\n");
  ASSERT_TRUE(w.Error);
  EXPECT_EQ(w.Error->text(), "disk full");
  EXPECT_EQ(a->writes, (std::vector<std::string>{"line\n", "next\n"}));
  // b stands behind the broken writer, so "next\n" never reached it, while a had already taken it.
  EXPECT_EQ(b->writes, (std::vector<std::string>{"line\n"}));
}

}  // namespace
}  // namespace hub::logx
