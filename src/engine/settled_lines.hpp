#pragma once
// The settled lines: line id → the id of the check that holds the line, one entry for every line whose stock
// has been decided. Internal to the engine.
//
// Every line a command fires or closes is settled, and the store keeps an entry for forty days after its
// check has left the live checks; the opening loads them all. A month of a busy restaurant is hundreds of
// thousands of entries, which as a map of strings took some 170 bytes each. So they are held packed: ids in
// the canonical UUID form as their 16 bytes, each check's id once, the entries in one sorted array (lines are
// settled in about the order their time-ordered ids were made, so a new one lands near its end). An id in any
// other form is kept as it came, in a map of its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/master_index.hpp"

namespace hub::engine {

class SettledLines {
 public:
  // The id of the check the line is settled under; none when it is not settled.
  std::optional<std::string> Find(std::string_view line) const;
  bool Contains(std::string_view line) const;
  // Whether the line is settled under that check.
  bool IsUnder(std::string_view line, std::string_view check) const;
  // Settles the line under the check, or files it under that check when it is settled already.
  void Set(std::string_view line, std::string_view check);
  void Erase(std::string_view line);
  void Clear();
  std::size_t Size() const { return packed_.size() + other_.size(); }
  // The same lines under the same checks.
  bool operator==(const SettledLines& o) const;

  // Every entry as (line, check): the packed ones in the order of their ids' bytes, then the others.
  class const_iterator {
   public:
    std::pair<std::string, std::string> operator*() const;
    const_iterator& operator++();
    bool operator==(const const_iterator&) const = default;

   private:
    friend class SettledLines;
    const SettledLines* lines_ = nullptr;
    std::size_t packed_ = 0;
    IdMap<std::string>::const_iterator other_;
  };
  const_iterator begin() const;
  const_iterator end() const;

  // Replaces the lines by the entries added, as the opening loads them from the store, whose rows have
  // distinct lines: each Add is cheap, and Finish sorts them into place in one go. Until Finish the lines are
  // not to be read or changed otherwise.
  class Loader {
   public:
    explicit Loader(SettledLines& lines) : lines_(lines) { lines_.Clear(); }
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;
    void Add(std::string_view line, std::string_view check);
    void Finish();

   private:
    SettledLines& lines_;
  };

  using Id = std::array<std::uint8_t, 16>;

 private:
  struct Entry {
    Id Line;
    std::uint32_t Check;  // into checks_
  };
  // The index of the check's id, interned when new.
  std::uint32_t intern(const Id& check);
  const Entry* findPacked(const Id& line) const;

  std::vector<Entry> packed_;              // by line, ascending
  std::vector<Id> checks_;                 // interned check ids
  std::vector<std::uint32_t> checksByID_;  // indexes into checks_, by id ascending
  IdMap<std::string> other_;               // entries with an id in another form
};

}  // namespace hub::engine
