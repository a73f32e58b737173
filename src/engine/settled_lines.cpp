#include "engine/settled_lines.hpp"

#include <algorithm>

namespace hub::engine {

namespace {

using Id = SettledLines::Id;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The 16 bytes of an id in the canonical form (8-4-4-4-12 lowercase hex digits), which give it back exactly.
std::optional<Id> pack(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Id out{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hexValue(text[i]);
    if (v < 0) return std::nullopt;
    if (n % 2 == 0) {
      out[n / 2] = static_cast<std::uint8_t>(v << 4);
    } else {
      out[n / 2] |= static_cast<std::uint8_t>(v);
    }
    ++n;
  }
  return out;
}

std::string unpack(const Id& id) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[id[i] >> 4]);
    out.push_back(kDigits[id[i] & 0xf]);
  }
  return out;
}

}  // namespace

std::uint32_t SettledLines::intern(const Id& check) {
  // Lines are settled check by check: the check of the last entry is tried first.
  if (!checks_.empty() && checks_.back() == check) return static_cast<std::uint32_t>(checks_.size() - 1);
  auto it = std::lower_bound(checksByID_.begin(), checksByID_.end(), check,
                             [&](std::uint32_t i, const Id& id) { return checks_[i] < id; });
  if (it != checksByID_.end() && checks_[*it] == check) return *it;
  const auto index = static_cast<std::uint32_t>(checks_.size());
  checks_.push_back(check);
  checksByID_.insert(it, index);
  return index;
}

const SettledLines::Entry* SettledLines::findPacked(const Id& line) const {
  auto it = std::lower_bound(packed_.begin(), packed_.end(), line,
                             [](const Entry& e, const Id& id) { return e.Line < id; });
  if (it == packed_.end() || it->Line != line) return nullptr;
  return &*it;
}

std::optional<std::string> SettledLines::Find(std::string_view line) const {
  if (auto id = pack(line)) {
    if (const Entry* e = findPacked(*id)) return unpack(checks_[e->Check]);
  }
  if (auto it = other_.find(line); it != other_.end()) return it->second;
  return std::nullopt;
}

bool SettledLines::Contains(std::string_view line) const {
  if (auto id = pack(line); id && findPacked(*id) != nullptr) return true;
  return other_.contains(line);
}

bool SettledLines::IsUnder(std::string_view line, std::string_view check) const {
  if (auto id = pack(line)) {
    if (const Entry* e = findPacked(*id)) {
      auto c = pack(check);
      return c && checks_[e->Check] == *c;
    }
  }
  auto it = other_.find(line);
  return it != other_.end() && it->second == check;
}

void SettledLines::Set(std::string_view line, std::string_view check) {
  const auto l = pack(line);
  const auto c = pack(check);
  if (!l || !c) {
    if (l) Erase(line);
    other_.insert_or_assign(std::string(line), std::string(check));
    return;
  }
  if (auto it = other_.find(line); it != other_.end()) other_.erase(it);
  const std::uint32_t index = intern(*c);
  auto it = std::lower_bound(packed_.begin(), packed_.end(), *l,
                             [](const Entry& e, const Id& id) { return e.Line < id; });
  if (it != packed_.end() && it->Line == *l) {
    it->Check = index;
  } else {
    packed_.insert(it, Entry{*l, index});
  }
}

void SettledLines::Erase(std::string_view line) {
  if (auto id = pack(line)) {
    auto it = std::lower_bound(packed_.begin(), packed_.end(), *id,
                               [](const Entry& e, const Id& i) { return e.Line < i; });
    if (it != packed_.end() && it->Line == *id) packed_.erase(it);
  }
  if (auto it = other_.find(line); it != other_.end()) other_.erase(it);
}

bool SettledLines::operator==(const SettledLines& o) const {
  return other_ == o.other_ && std::ranges::equal(packed_, o.packed_, [&](const Entry& a, const Entry& b) {
           return a.Line == b.Line && checks_[a.Check] == o.checks_[b.Check];
         });
}

std::pair<std::string, std::string> SettledLines::const_iterator::operator*() const {
  if (packed_ < lines_->packed_.size()) {
    const Entry& e = lines_->packed_[packed_];
    return {unpack(e.Line), unpack(lines_->checks_[e.Check])};
  }
  return *other_;
}

SettledLines::const_iterator& SettledLines::const_iterator::operator++() {
  if (packed_ < lines_->packed_.size()) {
    ++packed_;
  } else {
    ++other_;
  }
  return *this;
}

SettledLines::const_iterator SettledLines::begin() const {
  const_iterator it;
  it.lines_ = this;
  it.other_ = other_.begin();
  return it;
}

SettledLines::const_iterator SettledLines::end() const {
  const_iterator it;
  it.lines_ = this;
  it.packed_ = packed_.size();
  it.other_ = other_.end();
  return it;
}

void SettledLines::Clear() {
  packed_ = {};
  checks_ = {};
  checksByID_ = {};
  other_.clear();
}

void SettledLines::Loader::Add(std::string_view line, std::string_view check) {
  const auto l = pack(line);
  const auto c = pack(check);
  if (!l || !c) {
    lines_.other_.insert_or_assign(std::string(line), std::string(check));
    return;
  }
  lines_.packed_.push_back(Entry{*l, lines_.intern(*c)});
}

void SettledLines::Loader::Finish() {
  std::vector<Entry>& v = lines_.packed_;
  std::sort(v.begin(), v.end(), [](const Entry& a, const Entry& b) { return a.Line < b.Line; });
  v.shrink_to_fit();
}

}  // namespace hub::engine
