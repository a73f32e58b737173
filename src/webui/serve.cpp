/*
 * Answers a request for an open file with validators, conditional answers and byte ranges.
 * ServeContent derives a tag and a whole-second date from the file's time and size, tests the
 * preconditions, and only then reads the ranges and picks 200, 206 or 416. It reads no file bytes
 * itself: it lists text pieces and file ranges in a FileParts, which the stream pulls from later,
 * so the open file is held by shared pointer. The head is started before a body is handed over,
 * and a HEAD request ends with the head.
 */
#include "webui/serve.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <memory>
#include <ctime>
#include <optional>
#include <random>
#include <variant>
#include <vector>

#include "platform/time.hpp"
#include "webui/static.hpp"

namespace hub::webui {

namespace {

constexpr std::int64_t kNanos = 1'000'000'000;

// Digits come out lowest first and are inserted at the front: 71 gives 35, "z", then 1, so the
// result is "1z". A negative value gets a "-" before its magnitude.
std::string base36(std::int64_t v) {
  if (v == 0) return "0";
  const bool neg = v < 0;
  // The magnitude as unsigned, so the smallest value has one too.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  std::string out;
  while (u > 0) {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[u % 36]);
    u /= 36;
  }
  return neg ? "-" + out : out;
}

// Rounds down for times before 1970 too, where plain division would round towards zero: -1 ns
// gives -1, not 0.
std::int64_t floorSeconds(std::int64_t nanos) {
  return nanos >= 0 ? nanos / kNanos : -((-nanos + kNanos - 1) / kNanos);
}

// The zone is the literal "GMT", so the calendar fields must be in UTC. strftime takes day and
// month names from the C locale in force, and HTTP needs the English ones.
std::string httpDate(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  platform::UtcCalendar(t, tm);
  std::array<char, 64> buf{};
  std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf.data();
}

// An HTTP date in any of its three forms (IMF-fixdate, RFC 850, asctime); none when it is none of them.
std::optional<std::int64_t> parseHTTPDate(std::string_view text) {
  const std::string s(text);
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    if (platform::ParseTime(s, format, tm)) return platform::UtcSeconds(tm);
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  return lanapi::TrimSpace(s);
}

// The entity tag at the start of s and the rest after it; an empty tag when s does not start with one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The weak prefix stays part of the returned tag, so the match functions can tell weak tags from
  // strong ones.
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    // A space or control character inside the quotes makes the tag malformed, and the result is
    // then empty, like that for an unclosed quote.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// Equal text is not enough: a tag starting with W/ fails even against itself.
bool strongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}
// Ignores the weak prefix on either side, so W/"a" matches "a".
bool weakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// None means the field was absent or empty, which ServeContent must tell from False, a list that
// was read without a match.
enum class Cond { None, True, False };

// Walks a list of entity tags: "*" or one that matches gives True, a list without a match False.
Cond matchList(std::string_view list, std::string_view etag, bool strong) {
  if (list.empty()) return Cond::None;
  while (true) {
    list = trim(list);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return Cond::True;
    const auto [tag, rest] = scanETag(list);
    // Reading stops at the first malformed tag; a match found before it has already returned True.
    if (tag.empty()) break;
    if (strong ? strongMatch(tag, etag) : weakMatch(tag, etag)) return Cond::True;
    list = rest;
  }
  return Cond::False;
}

struct Range {
  std::int64_t start = 0, length = 0;
  std::string contentRange(std::int64_t size) const {
    // The last position is inclusive: start 0 and length 500 of 1000 bytes gives "bytes
    // 0-499/1000".
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

// The whole text must be a number: empty input, trailing characters and values beyond 64 bits give
// none.
std::optional<std::int64_t> parseInt(std::string_view s) {
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

struct RangeError {
  std::string text;
  bool noOverlap = false;
};

// The ranges of a Range value for a body of size bytes.
std::variant<std::vector<Range>, RangeError> parseRanges(std::string_view s, std::int64_t size) {
  std::vector<Range> out;
  if (s.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  const RangeError invalid{"invalid range"};
  if (!s.starts_with(kPrefix)) return invalid;
  bool noOverlap = false;
  std::string_view rest = s.substr(kPrefix.size());
  // The bound includes rest.size() so that the piece after the last comma is read too. Empty
  // pieces are skipped, and one malformed piece rejects the whole value.
  for (std::size_t i = 0; i <= rest.size();) {
    const auto comma = std::min(rest.find(',', i), rest.size());
    const std::string_view ra = trim(rest.substr(i, comma - i));
    i = comma + 1;
    if (ra.empty()) continue;
    const auto dash = ra.find('-');
    if (dash == std::string_view::npos) return invalid;
    const std::string_view from = trim(ra.substr(0, dash)), to = trim(ra.substr(dash + 1));
    Range r;
    if (from.empty()) {
      if (to.empty() || to.front() == '-') return invalid;
      auto n = parseInt(to);
      if (!n || *n < 0) return invalid;
      // A suffix counts from the end: "-200" of 1000 bytes starts at 800. One longer than the file
      // is cut to the whole file.
      r.start = size - std::min(*n, size);
      r.length = size - r.start;
    } else {
      auto a = parseInt(from);
      if (!a || *a < 0) return invalid;
      if (*a >= size) {
        // A range starting past the end is dropped and the others still count; it leads to an
        // error only if no range is left.
        noOverlap = true;
        continue;
      }
      r.start = *a;
      if (to.empty()) {
        r.length = size - r.start;
      } else {
        auto b = parseInt(to);
        if (!b || r.start > *b) return invalid;
        // An end past the file is cut to its last byte: "900-2000" of 1000 bytes gives 999 - 900 +
        // 1 = 100 bytes.
        r.length = std::min(*b, size - 1) - r.start + 1;
      }
    }
    out.push_back(r);
  }
  // Kept apart from a syntax error because this answer also tells the client the file's size.
  if (noOverlap && out.empty()) return RangeError{"invalid range: failed to overlap", true};
  return out;
}

// A body of bytes of its own (the heads of a multipart answer's parts) and ranges of an open file, read as the
// transport sends it, so a file is never held whole.
class FileParts final : public lanapi::BodySource {
 public:
  explicit FileParts(std::shared_ptr<const platform::File> file) : file_(std::move(file)) {}

  void text(std::string bytes) {
    size_ += bytes.size();
    parts_.push_back(Part{.Text = std::move(bytes), .Offset = 0, .Length = 0});
  }
  void range(std::int64_t offset, std::int64_t length) {
    size_ += static_cast<std::uint64_t>(length);
    parts_.push_back(Part{.Text = {}, .Offset = offset, .Length = length});
  }

  std::uint64_t Size() const override { return size_; }
  // Each call serves from one part at most, so it may fill less than buf. 0 means that all parts
  // are sent, and none means that the read failed.
  std::optional<std::size_t> Read(std::span<char> buf) override {
    while (next_ < parts_.size()) {
      Part& p = parts_[next_];
      if (!p.Text.empty()) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), p.Text.size() - done_));
        std::copy_n(p.Text.data() + done_, n, buf.data());
        if ((done_ += n) == p.Text.size()) advance();
        return n;
      }
      const auto left = static_cast<std::uint64_t>(p.Length) - done_;
      if (left == 0) {
        // Reached for a finished range and for an empty one, so an empty file ends with 0 and not
        // with a failed read.
        advance();
        continue;
      }
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      const auto n = file_->ReadAt(p.Offset + static_cast<std::int64_t>(done_), buf.data(), want);
      if (!n || *n == 0) return std::nullopt;  // the file shrank or broke: the answer is cut short
      // Progress counts what was really read, so after a short read the next call goes on at the
      // right offset.
      done_ += *n;
      return *n;
    }
    return 0;
  }

 private:
  struct Part {
    std::string Text;  // bytes of its own, or else a range of the file
    std::int64_t Offset = 0, Length = 0;
  };
  void advance() {
    ++next_;
    done_ = 0;
  }

  std::shared_ptr<const platform::File> file_;
  std::vector<Part> parts_;
  std::uint64_t size_ = 0;
  std::size_t next_ = 0;  // the part being read
  std::uint64_t done_ = 0;  // of it
};

// 30 random bytes as 60 hex digits, within the 70 characters MIME allows and most unlikely to
// occur in the file.
std::string boundary() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 30; ++i) out += fmt::format("{:02x}", rd() & 0xFF);
  return out;
}

void plainError(lanapi::Stream& w, int status, std::string_view text, lanapi::Headers h) {
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  lanapi::SendWhole(w, status, std::move(h), std::string(text) + "\n");
}

// A 304 has no body, so the fields that describe one are left out. The ETag stays and lets the
// client find its stored copy.
void notModified(lanapi::Stream& w, lanapi::Headers h) {
  lanapi::Headers out;
  for (const auto& [k, v] : h.All()) {
    if (lanapi::EqualFold(k, "Content-Type") || lanapi::EqualFold(k, "Content-Length") ||
        lanapi::EqualFold(k, "Content-Encoding") || lanapi::EqualFold(k, "Last-Modified"))
      continue;
    out.Add(k, v);
  }
  w.Start(304, out);
}

}  // namespace

std::string ETagOf(std::int64_t mtimeNanos, std::int64_t size) {
  return fmt::format("W/\"{}-{}\"", base36(mtimeNanos), base36(size));
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string PercentDecode(std::string_view s, bool plusIsSpace) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The first digit test already fails for a lone "%", which is then copied as it is. Decoding
    // runs once: "%2541" becomes "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(plusIsSpace && s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

void MethodNotAllowed(lanapi::Stream& w) {
  lanapi::Headers h;
  h.Set("Allow", "GET, HEAD");
  WriteJSONError(w, 405, "METHOD_NOT_ALLOWED", "Bu yöntem desteklenmiyor.", std::move(h));
}

void ServeContent(const lanapi::Request& r, lanapi::Stream& w, lanapi::Headers h,
                  std::shared_ptr<const platform::File> file, std::int64_t mtimeNanos, std::int64_t size) {
  const std::string etag = ETagOf(mtimeNanos, size);
  h.Set("ETag", etag);
  // HTTP dates carry whole seconds. Comparing nanoseconds would make a file changed at 10.9 s look
  // newer than the 10 s its own Last-Modified reported.
  const std::int64_t modSeconds = floorSeconds(mtimeNanos);
  // A time of 0 counts as unknown: no Last-Modified is sent and the date conditions are skipped.
  const bool zeroTime = mtimeNanos == 0;
  if (!zeroTime) h.Set("Last-Modified", httpDate(modSeconds));
  const bool getOrHead = r.Method == "GET" || r.Method == "HEAD";

  // Preconditions, in the order of RFC 9110 section 13.2.2.
  Cond c = matchList(r.Headers.Get("If-Match"), etag, true);
  if (c == Cond::None && !zeroTime) {
    if (auto t = parseHTTPDate(r.Headers.Get("If-Unmodified-Since")))
      c = modSeconds <= *t ? Cond::True : Cond::False;
  }
  if (c == Cond::False) return (void)w.Start(412, h);
  switch (matchList(r.Headers.Get("If-None-Match"), etag, false)) {
    case Cond::True:  // a tag matched: the client's copy is current
      if (getOrHead) return notModified(w, std::move(h));
      return (void)w.Start(412, h);
    case Cond::None:
      // Looked at only without If-None-Match. When tags were sent and none matched, the date must
      // not turn the answer into a 304.
      if (getOrHead && !zeroTime)
        if (auto t = parseHTTPDate(r.Headers.Get("If-Modified-Since")); t && modSeconds <= *t)
          return notModified(w, std::move(h));
      break;
    case Cond::False:
      break;
  }
  std::string_view rangeHeader = r.Headers.Get("Range");
  if (!rangeHeader.empty() && getOrHead) {
    if (const std::string_view ir = r.Headers.Get("If-Range"); !ir.empty()) {
      const auto [tag, rest] = scanETag(ir);
      bool same = false;
      if (!tag.empty())
        same = strongMatch(tag, etag);
      else if (auto t = parseHTTPDate(ir))
        same = !zeroTime && *t == modSeconds;
      // The client's partial copy is of another state of the file, so the range is dropped and the
      // whole file sent. The tag here is weak and cannot match strongly, so only an equal date
      // keeps the range.
      if (!same) rangeHeader = {};
    }
  }

  auto parsed = parseRanges(rangeHeader, size);
  if (auto* err = std::get_if<RangeError>(&parsed)) {
    lanapi::Headers eh;
    if (err->noOverlap) eh.Set("Content-Range", fmt::format("bytes */{}", size));
    return plainError(w, 416, err->text, std::move(eh));
  }
  auto ranges = std::get<std::vector<Range>>(std::move(parsed));
  std::int64_t sum = 0;
  for (const auto& ra : ranges) sum += ra.length;
  // Ranges that add up to more than the file are answered with the whole file. For 100 bytes,
  // "0-99,0-0" adds up to 101.
  if (sum > size) ranges.clear();
  h.Set("Accept-Ranges", "bytes");

  auto parts = std::make_shared<FileParts>(std::move(file));
  if (ranges.size() == 1) {
    h.Set("Content-Range", ranges[0].contentRange(size));
    h.Set("Content-Length", std::to_string(ranges[0].length));
    parts->range(ranges[0].start, ranges[0].length);
    if (w.Start(206, h) && r.Method != "HEAD") w.Send(std::move(parts));
    return;
  }
  if (ranges.size() > 1) {
    const std::string b = boundary();
    // Taken before Content-Type is replaced by the multipart type, because each part's head
    // repeats the file's own type.
    const std::string type(h.Get("Content-Type"));
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      parts->text(fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", i == 0 ? "" : "\r\n", b,
                              ranges[i].contentRange(size), type));
      parts->range(ranges[i].start, ranges[i].length);
    }
    parts->text(fmt::format("\r\n--{}--\r\n", b));
    h.Set("Content-Type", "multipart/byteranges; boundary=" + b);
    // Needs every part in place, the closing boundary included, since Size sums part heads and
    // ranges alike.
    h.Set("Content-Length", std::to_string(parts->Size()));
    if (w.Start(206, h) && r.Method != "HEAD") w.Send(std::move(parts));
    return;
  }
  h.Set("Content-Length", std::to_string(size));
  parts->range(0, size);
  if (w.Start(200, h) && r.Method != "HEAD") w.Send(std::move(parts));
}

}  // namespace hub::webui
