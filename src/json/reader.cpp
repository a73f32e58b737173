// The JSON reader: a syntax check of the whole value first (iterative, so deep nesting cannot exhaust the stack),
// then a token reader over the checked text that the templates of json.hpp drive.

#include <fmt/format.h>

#include <charconv>

#include "json/internal.hpp"
#include "json/json.hpp"

namespace hub::json {

namespace detail {
namespace {

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

// A byte as Go's scanner quotes it in its messages.
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '"': return "'\"'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\v': return "'\\v'";
    case '\a': return "'\\a'";
    default: break;
  }
  // DEL, bytes from 0x80 up and the control bytes not named above take the hex form, so 0xC3 is
  // shown as '\xc3'.
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

std::string InvalidChar(unsigned char c, std::string_view context) {
  return fmt::format("invalid character {} {}", QuoteChar(c), context);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects pos at the opening quote and leaves it behind the closing one. Bytes from 0x80 up pass
// whatever they are; ReadString replaces those that are not valid UTF-8.
bool ScanString(std::string_view s, std::size_t& pos, std::string& err) {
  const std::size_t n = s.size();
  ++pos;  // the opening quote
  while (true) {
    if (pos >= n) {
      err = kUnexpectedEnd;
      return false;
    }
    // Unsigned, because a signed char would make bytes from 0x80 up negative and the test for
    // control bytes would refuse them.
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c < 0x20) {
      err = InvalidChar(c, "in string literal");
      return false;
    }
    if (c != '\\') {
      ++pos;
      continue;
    }
    if (++pos >= n) {
      err = kUnexpectedEnd;
      return false;
    }
    switch (s[pos]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++pos;
        break;
      case 'u':
        ++pos;
        for (int k = 0; k < 4; ++k, ++pos) {
          if (pos >= n) {
            err = kUnexpectedEnd;
            return false;
          }
          if (!IsHex(s[pos])) {
            err = InvalidChar(static_cast<unsigned char>(s[pos]), "in \\u hexadecimal character escape");
            return false;
          }
        }
        break;
      default:
        err = InvalidChar(static_cast<unsigned char>(s[pos]), "in string escape code");
        return false;
    }
  }
}

// Expects pos at a minus or a digit and stops at the first byte that cannot continue the number,
// without judging it. In 01 it stops after the 0, and the caller then refuses the 1. The size is
// not checked either, so 1e999 passes.
bool ScanNumber(std::string_view s, std::size_t& pos, std::string& err) {
  const std::size_t n = s.size();
  const auto need = [&](std::string_view context) {
    if (pos >= n) {
      err = kUnexpectedEnd;
      return false;
    }
    if (!IsDigit(s[pos])) {
      err = InvalidChar(static_cast<unsigned char>(s[pos]), context);
      return false;
    }
    return true;
  };
  if (s[pos] == '-') {
    ++pos;
    if (!need("in numeric literal")) return false;
  }
  if (s[pos] == '0') {
    ++pos;
  } else {
    while (pos < n && IsDigit(s[pos])) ++pos;
  }
  if (pos < n && s[pos] == '.') {
    ++pos;
    if (!need("after decimal point in numeric literal")) return false;
    while (pos < n && IsDigit(s[pos])) ++pos;
  }
  if (pos < n && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    if (pos < n && (s[pos] == '+' || s[pos] == '-')) ++pos;
    if (!need("in exponent of numeric literal")) return false;
    while (pos < n && IsDigit(s[pos])) ++pos;
  }
  return true;
}

// Compares byte by byte so that the message can name the first wrong one: nulx reports 'x' with
// 'l' expected, while nul is an unexpected end. What follows the word is left to the caller.
bool ScanLiteral(std::string_view s, std::size_t& pos, std::string_view word, std::string& err) {
  for (std::size_t k = 0; k < word.size(); ++k, ++pos) {
    if (pos >= s.size()) {
      err = kUnexpectedEnd;
      return false;
    }
    if (s[pos] != word[k]) {
      err = InvalidChar(static_cast<unsigned char>(s[pos]),
                        fmt::format("in literal {} (expecting {})", word, QuoteChar(word[k])));
      return false;
    }
  }
  return true;
}

}  // namespace

// Walks one value as a state machine, with open as the stack in place of recursion. Value expects
// a value, Key a key and its colon, After a comma or closing bracket, or the end if no container
// is open. On success pos is right behind the value; text after it is left to the caller.
bool ScanValue(std::string_view s, std::size_t& pos, int maxDepth, std::string& err) {
  const std::size_t n = s.size();
  std::vector<bool> open;  // the containers around the position; true for an object
  enum class State { Value, Key, After } state = State::Value;
  const auto space = [&] {
    while (pos < n && IsSpace(s[pos])) ++pos;
    if (pos < n) return true;
    err = kUnexpectedEnd;
    return false;
  };
  const auto push = [&](bool object) {
    // Tested before the push, so exactly maxDepth nested containers pass and one more fails.
    if (open.size() >= static_cast<std::size_t>(maxDepth)) {
      err = "exceeded max depth";
      return false;
    }
    open.push_back(object);
    ++pos;
    return true;
  };
  while (true) {
    switch (state) {
      case State::Value: {
        if (!space()) return false;
        const char c = s[pos];
        if (c == '{') {
          if (!push(true) || !space()) return false;
          // An empty object is closed here and not in Key, so that {"a":1,} is still refused:
          // after a comma, Key insists on a quote.
          if (s[pos] == '}') {
            ++pos;
            open.pop_back();
            state = State::After;
          } else {
            state = State::Key;
          }
        } else if (c == '[') {
          if (!push(false) || !space()) return false;
          // Otherwise the state stays Value for the first element. After a comma no closing
          // bracket is accepted, so [] passes and [1,] fails.
          if (s[pos] == ']') {
            ++pos;
            open.pop_back();
            state = State::After;
          }
        } else if (c == '"') {
          if (!ScanString(s, pos, err)) return false;
          state = State::After;
        } else if (c == '-' || IsDigit(c)) {
          if (!ScanNumber(s, pos, err)) return false;
          state = State::After;
        } else if (c == 't' || c == 'f' || c == 'n') {
          if (!ScanLiteral(s, pos, c == 't' ? "true" : c == 'f' ? "false" : "null", err)) return false;
          state = State::After;
        } else {
          err = InvalidChar(static_cast<unsigned char>(c), "looking for beginning of value");
          return false;
        }
        break;
      }
      case State::Key:  // at a non-blank byte where an object key must start
        if (s[pos] != '"') {
          err = InvalidChar(static_cast<unsigned char>(s[pos]), "looking for beginning of object key string");
          return false;
        }
        if (!ScanString(s, pos, err) || !space()) return false;
        if (s[pos] != ':') {
          err = InvalidChar(static_cast<unsigned char>(s[pos]), "after object key");
          return false;
        }
        ++pos;
        state = State::Value;
        break;
      case State::After: {
        // Comes before the blanks are skipped, since the end of the text is no error after a
        // complete top-level value.
        if (open.empty()) return true;
        if (!space()) return false;
        const char c = s[pos];
        if (open.back()) {
          if (c == ',') {
            ++pos;
            if (!space()) return false;
            state = State::Key;
          } else if (c == '}') {
            ++pos;
            open.pop_back();
          } else {
            err = InvalidChar(static_cast<unsigned char>(c), "after object key:value pair");
            return false;
          }
        } else {
          if (c == ',') {
            ++pos;
            state = State::Value;
          } else if (c == ']') {
            ++pos;
            open.pop_back();
          } else {
            err = InvalidChar(static_cast<unsigned char>(c), "after array element");
            return false;
          }
        }
        break;
      }
    }
  }
}

// Like the two readers below, it consumes the value even when the kind is wrong, so the decoding
// can go on with the next field.
void ReadStringValue(Reader& r, std::string& v) {
  switch (r.Peek()) {
    case Token::String: r.ReadString(v); break;
    case Token::Null: r.Skip(); break;  // null leaves the value as it was
    default: r.WrongKind(Expect::String); break;
  }
}

void ReadBoolValue(Reader& r, bool& v) {
  switch (r.Peek()) {
    case Token::Bool: v = r.ReadBool(); break;
    case Token::Null: r.Skip(); break;
    default: r.WrongKind(Expect::Bool); break;
  }
}

// Stores the number only if all its text is an integer from min to max; otherwise v keeps its
// value. With min 0 and max 255, 300 is out of range, and 1.0 and 1e2 fail because from_chars
// stops at the dot or the e. The error names int64 whatever the bounds are.
void ReadIntValue(Reader& r, std::int64_t& v, std::int64_t min, std::int64_t max) {
  switch (r.Peek()) {
    case Token::Number: {
      const std::string_view text = r.ReadNumber();
      std::int64_t n = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc() && end == text.data() + text.size() && n >= min && n <= max)
        v = n;
      else
        r.Mismatch(Expect::Int64, fmt::format("number {}", text));
      break;
    }
    case Token::Null: r.Skip(); break;
    default: r.WrongKind(Expect::Int64); break;
  }
}

// Ignores ASCII case; sent is walked by character and key by byte. The key must be ASCII, as a
// byte from 0x80 up in it matches nothing.
bool KeyEqualFold(std::string_view sent, std::string_view key) {
  const auto upper = [](unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; };
  std::size_t i = 0, j = 0;
  while (i < sent.size()) {
    if (j >= key.size()) return false;
    const auto want = upper(static_cast<unsigned char>(key[j]));
    const auto c = static_cast<unsigned char>(sent[i]);
    if (c < 0x80) {
      if (upper(c) != want) return false;
      ++i;
      ++j;
      continue;
    }
    // Under simple case folding only the long s and the Kelvin sign share a fold class with ASCII letters, so a
    // key sent with them still matches, as in Go. The Turkish dotted and dotless I have no simple fold (each is
    // a class of its own), so "lınes" is an unknown key, not a spelling of "lines".
    std::uint32_t cp = 0;
    const int len = base::DecodeUtf8(sent, i, cp);
    unsigned char folded = 0;
    if (cp == 0x17F) folded = 'S';
    if (cp == 0x212A) folded = 'K';
    // The long s takes two bytes in sent but one in key, hence the separate steps of i and j.
    if (len == 0 || folded != want) return false;
    i += static_cast<std::size_t>(len);
    ++j;
  }
  return j == key.size();
}

}  // namespace detail

using detail::IsSpace;

std::string_view ExpectWord(Expect e) {
  switch (e) {
    case Expect::String: return "string";
    case Expect::Int64: return "int64";
    case Expect::Bool: return "bool";
    case Expect::Array: return "array";
    case Expect::Object: return "object";
  }
  return "value";
}

// Must succeed before values are read: the readers below rely on the checked syntax and on the
// end_ set here.
bool Reader::Start() {
  pos_ = 0;
  std::size_t end = 0;
  std::string err;
  if (!detail::ScanValue(text_, end, kMaxDepth, err)) {
    SaveError({.kind = ReadError::Kind::Syntax, .text = std::move(err)});
    return false;
  }
  end_ = end;
  // In lenient mode text after the value is an error at once. Otherwise Start succeeds on {} x,
  // and TrailingData tells the caller about the x.
  if (mode_ == Mode::Lenient) {
    std::size_t p = end;
    while (p < text_.size() && IsSpace(text_[p])) ++p;
    if (p < text_.size()) {
      SaveError({.kind = ReadError::Kind::Syntax,
                 .text = detail::InvalidChar(static_cast<unsigned char>(text_[p]), "after top-level value")});
      return false;
    }
  }
  aborted_ = false;
  return true;
}

bool Reader::TrailingData() const {
  for (std::size_t p = end_; p < text_.size(); ++p)
    if (!IsSpace(text_[p])) return true;
  return false;
}

void Reader::SkipSpace() {
  while (pos_ < end_ && IsSpace(text_[pos_])) ++pos_;
}

// Leaves pos_ at the first byte of the value, which Skip, ReadBool and ReadNumber rely on. That
// byte settles the kind because Start has checked the rest. Separators, closing brackets and an
// aborted reader give Invalid.
Token Reader::Peek() {
  if (aborted_) return Token::Invalid;
  SkipSpace();
  if (pos_ >= end_) return Token::Invalid;
  switch (text_[pos_]) {
    case 'n': return Token::Null;
    case 't': case 'f': return Token::Bool;
    case '"': return Token::String;
    case '[': return Token::Array;
    case '{': return Token::Object;
    case '-': case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      return Token::Number;
    default: return Token::Invalid;
  }
}

// Only looks, so the caller steps over c itself. A miss on checked text means that the calls do
// not follow its structure, and that ends the decoding.
bool Reader::Expecting(char c) {
  if (aborted_) return false;
  SkipSpace();
  if (pos_ < end_ && text_[pos_] == c) return true;
  Refuse("json reader out of step with the text");
  return false;
}

// Steps over one whole value without decoding it. As Start has checked the syntax, counting
// brackets is enough and their kinds need not be matched.
void Reader::Skip() {
  if (Peek() == Token::Invalid) return;
  const auto skipString = [&] {
    ++pos_;
    while (pos_ < end_) {
      const char c = text_[pos_];
      if (c == '\\') {
        pos_ += 2;
      } else {
        ++pos_;
        if (c == '"') break;
      }
    }
    if (pos_ > end_) pos_ = end_;
  };
  const char c = text_[pos_];
  if (c == '"') {
    skipString();
  } else if (c == '{' || c == '[') {
    std::size_t depth = 0;
    do {
      const char d = text_[pos_];
      // Strings are skipped whole so that brackets inside them do not count, as in ["]"]. The
      // continue goes to the loop condition, where depth is at least 1 by then.
      if (d == '"') {
        skipString();
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') --depth;
      ++pos_;
    } while (depth > 0 && pos_ < end_);
  } else {
    while (pos_ < end_) {
      const char d = text_[pos_];
      const bool scalar = (d >= '0' && d <= '9') || (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') ||
                          d == '-' || d == '+' || d == '.';
      if (!scalar) break;
      ++pos_;
    }
  }
}

bool Reader::ReadBool() {
  if (Peek() != Token::Bool) {
    Refuse("json reader out of step with the text");
    return false;
  }
  const bool v = text_[pos_] == 't';
  Skip();
  return v;
}

std::string_view Reader::ReadNumber() {
  if (Peek() != Token::Number) {
    Refuse("json reader out of step with the text");
    return {};
  }
  const std::size_t start = pos_;
  Skip();
  return text_.substr(start, pos_ - start);
}

// Decodes the string at the position into out, which may hold a partial text if the reading is
// refused halfway. Running out of text before the closing quote leads to the refusal at the end.
void Reader::ReadString(std::string& out) {
  out.clear();
  if (!Expecting('"')) return;
  const auto hex4 = [&](std::size_t at) -> long {
    if (at + 4 > end_) return -1;
    long v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = text_[k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return -1;
    }
    return v;
  };
  ++pos_;
  while (pos_ < end_) {
    std::size_t run = pos_;
    // Plain ASCII is gathered and appended in one piece; the loop stops at the bytes that need
    // work.
    while (run < end_) {
      const auto c = static_cast<unsigned char>(text_[run]);
      if (c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(text_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= end_) break;
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c >= 0x80) {
      std::uint32_t cp = 0;
      const int len = base::DecodeUtf8(text_.substr(0, end_), pos_, cp);
      if (len == 0) {
        out.append(base::kReplacement);  // each byte that is not valid UTF-8
        ++pos_;
      } else {
        out.append(text_.data() + pos_, static_cast<std::size_t>(len));
        pos_ += static_cast<std::size_t>(len);
      }
      continue;
    }
    if (pos_ + 1 >= end_) break;
    const char e = text_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        long r = hex4(pos_);
        if (r < 0) {
          Refuse("json reader out of step with the text");
          return;
        }
        pos_ += 4;
        if (r >= 0xD800 && r < 0xE000) {
          // A high surrogate followed by an escaped low one is one character; any other surrogate is U+FFFD and
          // the escape after it is read on its own.
          long r2 = -1;
          if (r < 0xDC00 && pos_ + 6 <= end_ && text_[pos_] == '\\' && text_[pos_ + 1] == 'u') r2 = hex4(pos_ + 2);
          if (r2 >= 0xDC00 && r2 < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
            pos_ += 6;
          } else {
            r = 0xFFFD;
          }
        }
        base::AppendUtf8(out, static_cast<std::uint32_t>(r));
        break;
      }
      default: out.push_back(e); break;  // " \ /
    }
  }
  Refuse("json reader out of step with the text");
}

// Gives the next value as sent, without the blanks around it but with those inside; empty when
// there is no value to read or the reader has aborted. The view points into the text being read
// and must not outlive it.
std::string_view Reader::ReadRaw() {
  if (Peek() == Token::Invalid) return {};
  const std::size_t start = pos_;
  Skip();
  return text_.substr(start, pos_ - start);
}

// Iterative, like the syntax check: a tree 10,000 levels deep must not need 10,000 stack frames.
Value Reader::ReadTree() {
  Value root;
  // The pointers stay good while the lists grow, because only the innermost container gets new
  // children: a child is popped before its parent's list grows and may move.
  std::vector<Value*> open;  // the arrays and objects being filled; each is the last child of the one before
  std::string key;
  Value* slot = &root;
  while (true) {
    switch (Peek()) {
      case Token::Null: Skip(); break;
      case Token::Bool:
        slot->type = Value::Type::Bool;
        slot->boolean = ReadBool();
        break;
      case Token::Number:
        slot->type = Value::Type::Number;
        slot->text = ReadNumber();
        break;
      case Token::String:
        slot->type = Value::Type::String;
        ReadString(slot->text);
        break;
      case Token::Array:
        slot->type = Value::Type::Array;
        BeginArray();
        open.push_back(slot);
        break;
      case Token::Object:
        slot->type = Value::Type::Object;
        BeginObject();
        open.push_back(slot);
        break;
      case Token::Invalid: return root;
    }
    // Find where the next value goes, closing the containers that are complete.
    slot = nullptr;
    // A finished container is popped and the one around it is asked next. In [[1],2] the inner
    // array ends after the 1, and the outer one then yields the slot for the 2.
    while (!open.empty() && slot == nullptr) {
      Value* top = open.back();
      if (top->type == Value::Type::Array) {
        if (NextElement())
          slot = &top->items.emplace_back();
        else
          open.pop_back();
      } else if (NextMember(key)) {
        // Repeated keys are all kept, in order. The moved-from key can be used again because
        // ReadString clears it first.
        slot = &top->members.emplace_back(Member{std::move(key), {}}).value;
      } else {
        open.pop_back();
      }
    }
    if (slot == nullptr) return root;
  }
}

void Reader::BeginArray() {
  if (Expecting('[')) ++pos_;
}

void Reader::BeginObject() {
  if (Expecting('{')) ++pos_;
}

// The first element or member is accepted only right after the opening bracket and only once, so a Codec that
// consumes nothing stops the reading instead of looping.
bool Reader::NextElement() {
  // True means that pos_ is where an element starts; false means that the closing bracket has been
  // consumed or the reader has aborted.
  if (aborted_) return false;
  SkipSpace();
  if (pos_ >= end_) {
    Refuse("json reader out of step with the text");
    return false;
  }
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    return false;
  }
  if (c == ',') {
    ++pos_;
    return true;
  }
  // No comma here, so this must be the first element. In [ 5] the look back from the 5 crosses the
  // blank to the bracket, and firstAt_ notes the place; a second call with the 5 unread finds the
  // same place and refuses.
  std::size_t p = pos_;
  while (p > 0 && IsSpace(text_[p - 1])) --p;
  if (p == 0 || text_[p - 1] != '[' || pos_ == firstAt_) {
    Refuse("json reader out of step with the text");
    return false;
  }
  firstAt_ = pos_;
  return true;
}

bool Reader::NextMember(std::string& key) {
  if (aborted_) return false;
  SkipSpace();
  if (pos_ >= end_) {
    Refuse("json reader out of step with the text");
    return false;
  }
  const char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    return false;
  }
  if (c == ',') {
    ++pos_;
  } else {
    std::size_t p = pos_;
    while (p > 0 && IsSpace(text_[p - 1])) --p;
    if (p == 0 || text_[p - 1] != '{' || pos_ == firstAt_) {
      Refuse("json reader out of step with the text");
      return false;
    }
    firstAt_ = pos_;
  }
  ReadString(key);
  if (!Expecting(':')) return false;
  ++pos_;
  return true;
}

// The first error wins; Refuse sets error_ directly and so replaces an earlier one.
void Reader::SaveError(ReadError e) {
  if (error_.kind == ReadError::Kind::None) error_ = std::move(e);
}

// The kind is taken before Skip moves on. The value is consumed, so later fields can still be
// read.
void Reader::WrongKind(Expect expected) {
  std::string got;
  switch (Peek()) {
    case Token::String: got = "string"; break;
    case Token::Number: got = "number"; break;
    case Token::Bool: got = "bool"; break;
    case Token::Array: got = "array"; break;
    case Token::Object: got = "object"; break;
    case Token::Null: got = "null"; break;
    case Token::Invalid: return;
  }
  Skip();
  Mismatch(expected, std::move(got));
}

void Reader::Mismatch(Expect expected, std::string got) {
  if (aborted_ || error_.kind != ReadError::Kind::None) return;
  std::string path;
  for (const auto& f : fields_) {
    if (!path.empty()) path.push_back('.');
    path.append(f);
  }
  SaveError({.kind = ReadError::Kind::WrongKind, .path = std::move(path), .expected = expected, .got = std::move(got)});
}

// The error is noted and reading goes on; lenient mode ignores unknown keys.
void Reader::UnknownKey(std::string_view key) {
  if (mode_ == Mode::Strict && !aborted_) SaveError({.kind = ReadError::Kind::UnknownKey, .text = std::string(key)});
}

void Reader::Refuse(std::string description) {
  if (aborted_) return;
  // A refusal ends the decoding and is what the caller sees, even after an earlier wrong kind.
  error_ = ReadError{.kind = ReadError::Kind::Refused, .text = std::move(description)};
  // From here on Peek gives Invalid and NextElement and NextMember give false, so loops driven by
  // them end.
  aborted_ = true;
}

// Empty when there was no error. If fields_ holds a and b, a 1.5 sent for an integer gives: json:
// cannot unmarshal number 1.5 into field a.b of type int64.
std::string Reader::ErrorText() const {
  switch (error_.kind) {
    case ReadError::Kind::None: return {};
    case ReadError::Kind::Syntax:
    case ReadError::Kind::Refused: return error_.text;
    case ReadError::Kind::WrongKind:
      if (error_.path.empty())
        return fmt::format("json: cannot unmarshal {} into value of type {}", error_.got, ExpectWord(error_.expected));
      return fmt::format("json: cannot unmarshal {} into field {} of type {}", error_.got, error_.path,
                         ExpectWord(error_.expected));
    case ReadError::Kind::UnknownKey: {
      std::string quoted;
      WriteString(quoted, error_.text);
      return "json: unknown field " + quoted;
    }
  }
  return {};
}

// Destroying nested lists directly would take stack frames for each level, so the descendants are
// moved into a list on the heap and destroyed one by one.
Value::~Value() {
  // This also ends the recursion: each v below reaches its own destructor with both lists cleared
  // by take.
  if (items.empty() && members.empty()) return;
  std::vector<Value> pending;
  const auto take = [&](Value& v) {
    for (auto& e : v.items) pending.push_back(std::move(e));
    for (auto& m : v.members) pending.push_back(std::move(m.value));
    v.items.clear();
    v.members.clear();
  };
  take(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    take(v);  // v then dies without children
  }
}

// Searches from the back so that the last of repeated keys wins: in {"a":1,"a":2}, a is 2. The key
// must match exactly, and a missing one gives a null pointer.
const Value* Value::Find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

// Compares the form, not the meaning: numbers by their text, so 1 and 1.0 differ, and members in
// order, so {"a":1,"b":2} differs from {"b":2,"a":1}.
bool Value::operator==(const Value& o) const {
  std::vector<std::pair<const Value*, const Value*>> todo{{this, &o}};  // iterative, as the destructor
  while (!todo.empty()) {
    // A copy and not a reference, since pop_back destroys the entry.
    const auto [a, b] = todo.back();
    todo.pop_back();
    if (a->type != b->type) return false;
    switch (a->type) {
      case Type::Null: break;
      case Type::Bool:
        if (a->boolean != b->boolean) return false;
        break;
      case Type::Number:
      case Type::String:
        if (a->text != b->text) return false;
        break;
      case Type::Array:
        if (a->items.size() != b->items.size()) return false;
        for (std::size_t i = 0; i < a->items.size(); ++i) todo.emplace_back(&a->items[i], &b->items[i]);
        break;
      case Type::Object:
        if (a->members.size() != b->members.size()) return false;
        for (std::size_t i = 0; i < a->members.size(); ++i) {
          if (a->members[i].key != b->members[i].key) return false;
          todo.emplace_back(&a->members[i].value, &b->members[i].value);
        }
        break;
    }
  }
  return true;
}

// Accepts one value with blanks around it, under the same depth limit as Start; 1 2 fails because
// pos stops at the 2.
bool Valid(std::string_view text) {
  std::size_t pos = 0;
  std::string err;
  if (!detail::ScanValue(text, pos, Reader::kMaxDepth, err)) return false;
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  return pos == text.size();
}

// Lenient mode makes Start refuse text after the value, so no call to TrailingData is needed.
base::Result<Value> Parse(std::string_view text) {
  Reader r(text, Reader::Mode::Lenient);
  if (!r.Start()) return base::Fail(r.ErrorText());
  return r.ReadTree();
}

}  // namespace hub::json
