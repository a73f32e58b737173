#include "engine/settled_lines.hpp"

#include <cstring>
#include <new>

#include "ids/ids.hpp"

namespace hub::engine {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The 16 bytes of an id in the canonical form (8-4-4-4-12 lowercase hex digits), which give it back exactly.
std::optional<PackedID> pack(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  PackedID out{};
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

std::string unpack(const PackedID& id) {
  return ids::FormatUUID(id);
}

constexpr std::size_t kMinSlots = 16;

}  // namespace

// ---- the table ----

// Both halves of the id mixed through every bit: the hub's ids carry their time in front, a terminal's are
// random throughout, and either way neighbouring ids land far apart.
std::size_t PackedIDTable::home(const PackedID& id) const {
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  std::uint64_t h = a * 0x9E3779B97F4A7C15ULL ^ b;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return static_cast<std::size_t>(h) & (slots_.size() - 1);
}

std::uint32_t PackedIDTable::Find(const PackedID& id) const {
  if (size_ == 0) return kNone;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(id);; i = (i + 1) & mask) {
    ++work_;
    const Slot& s = slots_[i];
    if (s.Value == kNone) return kNone;
    if (s.ID == id) return s.Value;
  }
}

std::size_t PackedIDTable::slotOf(const PackedID& id) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(id);; i = (i + 1) & mask) {
    ++work_;
    if (slots_[i].Value == kNone || slots_[i].ID == id) return i;
  }
}

// An id held already gets its value where it lies, so only a new one can make the table grow.
std::uint32_t PackedIDTable::Put(const PackedID& id, std::uint32_t value) {
  std::size_t i = slots_.empty() ? 0 : slotOf(id);
  if (!slots_.empty() && slots_[i].Value != kNone) return std::exchange(slots_[i].Value, value);
  if (4 * (size_ + 1) > 3 * slots_.size()) {
    resize(slots_.empty() ? kMinSlots : 2 * slots_.size());
    i = slotOf(id);
  }
  slots_[i] = Slot{id, value};
  ++size_;
  return kNone;
}

std::uint32_t PackedIDTable::Erase(const PackedID& id) {
  if (size_ == 0) return kNone;
  const std::size_t mask = slots_.size() - 1;
  std::size_t gap = home(id);
  for (;; gap = (gap + 1) & mask) {
    ++work_;
    if (slots_[gap].Value == kNone) return kNone;
    if (slots_[gap].ID == id) break;
  }
  const std::uint32_t value = slots_[gap].Value;
  // Each later id of the run whose home does not lie between the gap and its slot moves into the gap, which
  // moves on to its slot: every id stays reachable from its home without a free slot on the way.
  for (std::size_t j = (gap + 1) & mask;; j = (j + 1) & mask) {
    ++work_;
    if (slots_[j].Value == kNone) break;
    const std::size_t k = home(slots_[j].ID);
    const bool stays = gap <= j ? (gap < k && k <= j) : (gap < k || k <= j);
    if (stays) continue;
    slots_[gap] = slots_[j];
    gap = j;
  }
  slots_[gap] = Slot{};
  --size_;
  return value;
}

void PackedIDTable::Shrink() noexcept {
  std::size_t slots = slots_.size();
  while (slots > kMinSlots && 8 * size_ < slots) slots /= 2;
  if (slots == slots_.size()) return;
  try {
    resize(slots);
  } catch (const std::bad_alloc&) {
    // The smaller copy could not be had: the table keeps its slots, as good as before.
  }
}

void PackedIDTable::resize(std::size_t slots) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots));
  const std::size_t mask = slots - 1;
  for (const Slot& s : old) {
    if (s.Value == kNone) continue;
    std::size_t i = home(s.ID);
    for (++work_; slots_[i].Value != kNone; ++work_) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void PackedIDTable::Clear() {
  slots_ = {};
  size_ = 0;
}

// ---- the lines ----

std::uint32_t SettledLines::intern(const PackedID& check) {
  if (const std::uint32_t known = checkIndex_.Find(check); known != PackedIDTable::kNone) return known;
  std::uint32_t index = 0;
  if (freeChecks_.empty()) {
    index = static_cast<std::uint32_t>(checks_.size());
    checks_.emplace_back();
  } else {
    index = freeChecks_.back();
  }
  checkIndex_.Put(check, index);  // the one step that may fail, before anything has changed
  if (!freeChecks_.empty() && freeChecks_.back() == index) freeChecks_.pop_back();
  checks_[index] = CheckEntry{check, 0};
  return index;
}

void SettledLines::release(std::uint32_t check) {
  --checks_[check].Lines;
}

void SettledLines::Compact() noexcept {
  try {
    freeChecks_.reserve(checks_.size());
  } catch (const std::bad_alloc&) {
    return;  // the empty entries stay known until the next time
  }
  for (std::uint32_t i = 0; i < checks_.size(); ++i) {
    CheckEntry& c = checks_[i];
    if (c.Lines != 0) continue;
    if (checkIndex_.Find(c.ID) == i) checkIndex_.Erase(c.ID);  // an entry a failed intern left is not indexed
    c.Lines = kFreeEntry;
    freeChecks_.push_back(i);
  }
  lines_.Shrink();
  checkIndex_.Shrink();
}

std::optional<std::string> SettledLines::Find(std::string_view line) const {
  if (auto id = pack(line)) {
    if (const std::uint32_t c = lines_.Find(*id); c != PackedIDTable::kNone) return unpack(checks_[c].ID);
  }
  if (auto it = other_.find(line); it != other_.end()) return it->second;
  return std::nullopt;
}

bool SettledLines::Contains(std::string_view line) const {
  if (auto id = pack(line); id && lines_.Find(*id) != PackedIDTable::kNone) return true;
  return other_.contains(line);
}

bool SettledLines::IsUnder(std::string_view line, std::string_view check) const {
  if (auto id = pack(line)) {
    if (const std::uint32_t c = lines_.Find(*id); c != PackedIDTable::kNone) {
      auto packed = pack(check);
      return packed && checks_[c].ID == *packed;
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
  const std::uint32_t before = lines_.Put(*l, index);
  ++checks_[index].Lines;
  if (before != PackedIDTable::kNone) release(before);
}

void SettledLines::Erase(std::string_view line) {
  if (auto id = pack(line)) {
    if (const std::uint32_t c = lines_.Erase(*id); c != PackedIDTable::kNone) release(c);
  }
  if (auto it = other_.find(line); it != other_.end()) other_.erase(it);
}

void SettledLines::Clear() {
  lines_.Clear();
  checks_ = {};
  freeChecks_ = {};
  checkIndex_.Clear();
  other_.clear();
}

bool SettledLines::operator==(const SettledLines& o) const {
  if (Size() != o.Size() || other_ != o.other_) return false;
  for (const PackedIDTable::Slot& s : lines_.Slots()) {
    if (s.Value == PackedIDTable::kNone) continue;
    const std::uint32_t theirs = o.lines_.Find(s.ID);
    if (theirs == PackedIDTable::kNone || o.checks_[theirs].ID != checks_[s.Value].ID) return false;
  }
  return true;
}

// ---- walking them ----

void SettledLines::const_iterator::skipFree() {
  const auto slots = lines_->lines_.Slots();
  while (slot_ < slots.size() && slots[slot_].Value == PackedIDTable::kNone) ++slot_;
}

std::pair<std::string, std::string> SettledLines::const_iterator::operator*() const {
  const auto slots = lines_->lines_.Slots();
  if (slot_ < slots.size()) {
    const PackedIDTable::Slot& s = slots[slot_];
    return {unpack(s.ID), unpack(lines_->checks_[s.Value].ID)};
  }
  return *other_;
}

SettledLines::const_iterator& SettledLines::const_iterator::operator++() {
  if (slot_ < lines_->lines_.Slots().size()) {
    ++slot_;
    skipFree();
  } else {
    ++other_;
  }
  return *this;
}

SettledLines::const_iterator SettledLines::begin() const {
  const_iterator it;
  it.lines_ = this;
  it.other_ = other_.begin();
  it.skipFree();
  return it;
}

SettledLines::const_iterator SettledLines::end() const {
  const_iterator it;
  it.lines_ = this;
  it.slot_ = lines_.Slots().size();
  it.other_ = other_.end();
  return it;
}

}  // namespace hub::engine
