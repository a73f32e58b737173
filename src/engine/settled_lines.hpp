#pragma once
// The settled lines: line id → the id of the check that holds the line, one entry for every line whose stock
// has been decided. Internal to the engine.
//
// Every line a command fires or closes is settled, and the store keeps an entry for forty days after its
// check has left the live checks; the opening loads them all. A month of a busy restaurant is hundreds of
// thousands of entries, which as a map of strings took some 170 bytes each. So they are held packed: ids in
// the canonical UUID form as their 16 bytes, each check's id once, in hash tables, so that settling, finding
// and giving back a line cost the same whatever the order of the ids (terminals choose them at random) and
// however many there are. An id in any other form is kept as it came, in a map of its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/master_index.hpp"

namespace hub::engine {

// An id in the canonical UUID form, as its 16 bytes.
using PackedID = std::array<std::uint8_t, 16>;

// Packed ids to small numbers, by open addressing: the slots are a power of two, at most three quarters
// used, and an id lies at the first free slot from the one its hash names, so that a search ends at a free
// slot. A removal moves the later ids of its run back, so no slot is ever marked removed, and a table the
// pruning has emptied to an eighth gives half its slots back.
class PackedIDTable {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;  // no value: a free slot, an id not held
  struct Slot {
    PackedID ID{};
    std::uint32_t Value = kNone;
  };

  // The id's value, or kNone.
  std::uint32_t Find(const PackedID& id) const;
  // Gives the id the value (not kNone); its value before, or kNone when it was not held.
  std::uint32_t Put(const PackedID& id, std::uint32_t value);
  // Removes the id, allocating nothing; its value, or kNone when it was not held.
  std::uint32_t Erase(const PackedID& id);
  // Gives slots back when removals have emptied the table to an eighth; kept as it is when the smaller copy
  // cannot be had.
  void Shrink() noexcept;
  void Clear();
  std::size_t Size() const { return size_; }
  // Every slot, free ones (Value kNone) among them, in no particular order.
  std::span<const Slot> Slots() const { return slots_; }
  // The slots looked at or moved since the table was made.
  std::uint64_t Work() const { return work_; }

 private:
  std::size_t home(const PackedID& id) const;
  // The slot that holds the id, or the free one where it would go; the table has slots.
  std::size_t slotOf(const PackedID& id) const;
  void resize(std::size_t slots);

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  mutable std::uint64_t work_ = 0;
};

class SettledLines {
 public:
  // The id of the check the line is settled under; none when it is not settled.
  std::optional<std::string> Find(std::string_view line) const;
  bool Contains(std::string_view line) const;
  // Whether the line is settled under that check.
  bool IsUnder(std::string_view line, std::string_view check) const;
  // Settles the line under the check, or files it under that check when it is settled already. Filing a
  // settled line with a packed id under a check known already allocates nothing: a check stays known after
  // its last line has gone, until Compact, so that the undo of a failed batch cannot fail putting a line
  // back under the check it was moved from.
  void Set(std::string_view line, std::string_view check);
  // Allocates nothing.
  void Erase(std::string_view line);
  void Clear();
  // Forgets the checks no line is settled under any more and gives back the room the erased entries left,
  // as far as it can be had; after the pruning has erased a day's entries, not inside a batch that may be
  // undone.
  void Compact() noexcept;
  std::size_t Size() const { return lines_.Size() + other_.size(); }
  // The same lines under the same checks.
  bool operator==(const SettledLines& o) const;
  // The entries looked at or moved since the lines were made: the structure's own count of its work, the
  // same on a loaded machine as on an idle one.
  std::uint64_t Work() const { return lines_.Work() + checkIndex_.Work(); }

  // Every entry as (line, check): the packed ones in no particular order, then the others.
  class const_iterator {
   public:
    std::pair<std::string, std::string> operator*() const;
    const_iterator& operator++();
    bool operator==(const const_iterator&) const = default;

   private:
    friend class SettledLines;
    void skipFree();
    const SettledLines* lines_ = nullptr;
    std::size_t slot_ = 0;
    IdMap<std::string>::const_iterator other_;
  };
  const_iterator begin() const;
  const_iterator end() const;

 private:
  static constexpr std::uint32_t kFreeEntry = UINT32_MAX;
  struct CheckEntry {
    PackedID ID{};
    std::uint32_t Lines = 0;  // settled under it; kFreeEntry for an entry no check holds
  };
  // The index of the check's entry, made when new.
  std::uint32_t intern(const PackedID& check);
  // One line fewer under the check of that entry; the entry is freed with its last line.
  void release(std::uint32_t check);

  PackedIDTable lines_;                    // line → index into checks_
  std::vector<CheckEntry> checks_;         // the checks lines are settled under, each once
  std::vector<std::uint32_t> freeChecks_;  // indexes of free entries in checks_
  PackedIDTable checkIndex_;               // check → index into checks_
  IdMap<std::string> other_;               // entries with an id in another form
};

}  // namespace hub::engine
