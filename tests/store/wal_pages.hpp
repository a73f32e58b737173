#pragma once
// The pages that commits add to a database's write-ahead log, by the table or index that holds each page: what
// a write costs the disk, read from the log itself (each frame's header names its page) and SQLite's dbstat
// table (which b-tree holds which page).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "store/db.hpp"

namespace hub::store::testing {

class WalPages {
 public:
  // Pages by the table or index that holds them; page 1 (the file's header and schema) as "(header)", a page
  // no b-tree holds as "(free)".
  using Count = std::map<std::string, int>;

  explicit WalPages(DB& db) : db_(db) { (void)frames(); }

  // The frames added to the log since the last call (or since construction).
  Count Since() {
    const std::vector<std::uint32_t> now = frames();
    Count out;
    const auto owners = ownersOfPages();
    for (std::uint32_t page : now) {
      auto it = owners.find(page);
      out[page == 1 ? "(header)" : it == owners.end() ? "(free)" : it->second] += 1;
    }
    return out;
  }

  static int Total(const Count& c) {
    int n = 0;
    for (const auto& [name, pages] : c) n += pages;
    return n;
  }
  static std::string Describe(const Count& c) {
    std::string out;
    for (const auto& [name, pages] : c) out += name + " " + std::to_string(pages) + "; ";
    return out;
  }

 private:
  static std::uint32_t be32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
  }

  // The pages of the frames written since the last look. A log that was started again (its salts changed)
  // holds only new frames; otherwise they follow those seen before.
  std::vector<std::uint32_t> frames() {
    std::ifstream in(db_.Path() + "-wal", std::ios::binary);
    const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::uint32_t> all;
    std::uint64_t salts = 0;
    if (b.size() >= 32) {
      const std::uint32_t pageSize = be32(b, 8);
      salts = static_cast<std::uint64_t>(be32(b, 16)) << 32 | be32(b, 20);
      for (std::size_t at = 32; at + 24 + pageSize <= b.size(); at += 24 + pageSize) {
        if ((static_cast<std::uint64_t>(be32(b, at + 8)) << 32 | be32(b, at + 12)) != salts) break;
        all.push_back(be32(b, at));
      }
    }
    const std::size_t from = salts == salts_ ? std::min(seen_, all.size()) : 0;
    salts_ = salts;
    seen_ = all.size();
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }

  std::map<std::uint32_t, std::string> ownersOfPages() {
    std::map<std::uint32_t, std::string> out;
    auto w = db_.Writer();
    if (!w) {
      ADD_FAILURE() << w.error().text();
      return out;
    }
    auto st = (*w)->Prepare("SELECT pageno, name FROM dbstat");
    if (!st) {
      ADD_FAILURE() << st.error().text();
      return out;
    }
    while (st->Step().value_or(false)) out[static_cast<std::uint32_t>(st->Int64(0))] = st->Text(1);
    return out;
  }

  DB& db_;
  std::uint64_t salts_ = 0;
  std::size_t seen_ = 0;
};

}  // namespace hub::store::testing
