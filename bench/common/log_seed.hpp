#pragma once
// Large data folders made quickly from real rows: the built hub serves a few checks through their life
// (common/check_life.hpp) against the cloud, and what it wrote for each check (its operations, its closed
// check row, its commands, its settled lines) is read back from its file as a template. A folder is then
// written by bare sqlite3 inserts of stamped copies of the template, each a check of its own:
//
//   - every id a terminal chose (command, check, line and payment ids: random, version 4) is a new random one
//     of the copy's, and every id the hub made (operation and fire batch ids, ordered by time) gets a new
//     tail of 12 hex digits, unique to the copy, so the log's ids stay unique, a copy's ids follow no order
//     as a terminal's do, and each copy's rows refer to each other as the original's did; the restaurant's,
//     the hub's, the devices' and the staff's ids stay;
//   - every date (YYYY-MM-DD, also inside instants) moves back by the copy's days;
//   - the seq of each operation (and of its command's stored answer) is the copy's own, in order.
//
// So the rows are what the hub would have written for those checks on those days, in size and form, and the
// log is whole and in order (seq 1…n, pushed), as the cloud has acknowledged it and retention leaves it
// (the last 30 days' commands, the last 40 days' settled lines).

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/bench_folder.hpp"
#include "common/check_life.hpp"
#include "common/ready_hub.hpp"
#include "common/spawned_hub.hpp"
#include "common/staff.hpp"
#include "hubtest/terminal_ids.hpp"

namespace hub::bench {

namespace seed {

// A text of the template with the places a copy changes.
struct Text {
  struct Slot {
    std::size_t At = 0;
    enum Kind { ID, Date, Seq } What = ID;
    std::size_t Length = 0;  // of the original: 36 for an id, 10 for a date, the digits of a seq
    std::size_t Index = 0;   // the id's number within its check, for an ID
    bool Random = false;     // a version 4 id, for an ID: a terminal chose it
  };
  std::string Base;
  std::vector<Slot> Slots;  // in order of At
};

inline bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}
inline bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Whether s[at…] is a lower-case UUID (8-4-4-4-12).
inline bool uuidAt(std::string_view s, std::size_t at) {
  if (at + 36 > s.size()) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = s[at + i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!isHex(c)) {
      return false;
    }
  }
  return true;
}

// Whether s[at…] is a date YYYY-MM-DD (not part of a longer number).
inline bool dateAt(std::string_view s, std::size_t at) {
  if (at + 10 > s.size() || (at > 0 && isDigit(s[at - 1]))) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    const char c = s[at + i];
    if (i == 4 || i == 7) {
      if (c != '-') return false;
    } else if (!isDigit(c)) {
      return false;
    }
  }
  return at + 10 == s.size() || !isDigit(s[at + 10]);
}

// The template's text with its slots: ids not in `fixed` get numbers in `ids` (shared by the check's texts),
// every date, and the first "seq":N when withSeq.
inline Text Parse(std::string text, const std::set<std::string, std::less<>>& fixed,
                  std::map<std::string, std::size_t, std::less<>>& ids, bool withSeq) {
  Text t;
  const std::string_view s = text;
  std::size_t seqAt = std::string::npos;
  if (withSeq) {
    const auto p = s.find(R"("seq":)");
    if (p == std::string::npos) throw std::runtime_error("no seq in " + text);
    seqAt = p + 6;
  }
  for (std::size_t i = 0; i < s.size();) {
    if (i == seqAt) {
      std::size_t n = 0;
      while (i + n < s.size() && isDigit(s[i + n])) ++n;
      t.Slots.push_back({i, Text::Slot::Seq, n, 0});
      i += n;
    } else if ((i == 0 || !isHex(s[i - 1])) && uuidAt(s, i)) {
      const std::string_view id = s.substr(i, 36);
      if (!fixed.contains(id)) {
        auto it = ids.find(id);
        if (it == ids.end()) it = ids.emplace(std::string(id), ids.size()).first;
        t.Slots.push_back({i, Text::Slot::ID, 36, it->second, id[14] == '4'});
      }
      i += 36;
    } else if (dateAt(s, i)) {
      t.Slots.push_back({i, Text::Slot::Date, 10, 0});
      i += 10;
    } else {
      ++i;
    }
  }
  t.Base = std::move(text);
  return t;
}

// The date `days` days before the text's (YYYY-MM-DD).
inline std::string DaysBefore(std::string_view date, int days) {
  using namespace std::chrono;
  const year_month_day d{year{std::stoi(std::string(date.substr(0, 4)))},
                         month{static_cast<unsigned>(std::stoi(std::string(date.substr(5, 2))))},
                         day{static_cast<unsigned>(std::stoi(std::string(date.substr(8, 2))))}};
  const year_month_day out{sys_days{d} - std::chrono::days{days}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(out.year()), static_cast<unsigned>(out.month()),
                     static_cast<unsigned>(out.day()));
}

// The ids a check's texts hold, by their number.
inline constexpr std::size_t kIDsPerCheck = 64;

// A copy's own random ids, one for each number a terminal's id of the template may have.
inline std::vector<std::string> RandomIDs() {
  std::vector<std::string> out;
  out.reserve(kIDsPerCheck);
  for (std::size_t i = 0; i < kIDsPerCheck; ++i) out.push_back(hub::testing::NewV4());
  return out;
}

// One copy of a text: the copy's ids (a terminal's from `random`, by the id's number; the hub's with the tail
// copy × 64 + the id's number), dates moved back by `days`, seq.
inline void Stamp(const Text& t, std::int64_t copy, int days, std::int64_t seq,
                  const std::vector<std::string>& random, std::string& out) {
  out.clear();
  std::size_t from = 0;
  for (const Text::Slot& slot : t.Slots) {
    out.append(t.Base, from, slot.At - from);
    switch (slot.What) {
      case Text::Slot::ID:
        if (slot.Random) {
          out += random[slot.Index];
          break;
        }
        out.append(t.Base, slot.At, 24);
        fmt::format_to(
            std::back_inserter(out), "{:012x}",
            copy * static_cast<std::int64_t>(kIDsPerCheck) + static_cast<std::int64_t>(slot.Index));
        break;
      case Text::Slot::Date:
        if (days == 0) {
          out.append(t.Base, slot.At, 10);
        } else {
          out += DaysBefore(std::string_view(t.Base).substr(slot.At, 10), days);
        }
        break;
      case Text::Slot::Seq:
        fmt::format_to(std::back_inserter(out), "{}", seq);
        break;
    }
    from = slot.At + slot.Length;
  }
  out.append(t.Base, from, std::string::npos);
}

inline void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(fmt::format("{}: {}", what, sqlite3_errmsg(db)));
}

inline std::string Column(sqlite3_stmt* st, int i) {
  const auto* p = sqlite3_column_text(st, i);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p));
}

}  // namespace seed

// One check's rows as the hub wrote them.
struct CheckRows {
  struct Op {
    seed::Text ID, Type, CreatedAt, JSON;
  };
  struct Command {
    seed::Text ID, Device, User, Type, Fingerprint, Response, CreatedAt;
  };
  struct Settled {
    seed::Text Line, Check, At;
  };
  std::vector<Op> Ops;
  std::vector<Command> Commands;
  std::vector<Settled> SettledLines;  // the lines whose stock was decided
  // The closed check's row: id, status, business date, number, table, version, updated at, json.
  seed::Text ID, Status, BusinessDate, UpdatedAt, JSON;
  std::int64_t Number = 0, Version = 0;
};

struct RowTemplate {
  std::vector<CheckRows> Checks;
  std::string
      BusinessDate;  // of the day the template was made (today's, or yesterday's before the day's start)

  std::size_t OpsPerCheck() const { return Checks.front().Ops.size(); }
  // The mean stored JSON of an operation, and of a closed check.
  double OpBytes() const {
    double n = 0, bytes = 0;
    for (const CheckRows& c : Checks)
      for (const CheckRows::Op& o : c.Ops) {
        bytes += static_cast<double>(o.JSON.Base.size());
        ++n;
      }
    return bytes / n;
  }
  double CheckBytes() const {
    double bytes = 0;
    for (const CheckRows& c : Checks) bytes += static_cast<double>(c.JSON.Base.size());
    return bytes / static_cast<double>(Checks.size());
  }
};

// The template: `checks` checks served by one terminal of the built hub, read back from its file.
inline RowTemplate MakeTemplate(int checks) {
  SpawnedHub h(1, 1);
  {
    CheckLife t(h.port, h.tokens.at(0), LanDeviceID(0), 0);
    for (int i = 0; i < checks * CheckLife::kCommandsPerCheck; ++i) t.Next();
  }
  h.Stop();

  std::set<std::string, std::less<>> fixed{std::string(kLanRestaurant), std::string(kLanHub)};
  for (const LanMember& m : kLanStaff) fixed.emplace(m.UserID);
  for (int i = 0; i < 1024; ++i) fixed.insert(LanDeviceID(i));

  sqlite3* db = nullptr;
  seed::Check(sqlite3_open_v2(h.folder.file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
  auto rows = [&](const char* sql, auto&& take) {
    sqlite3_stmt* st = nullptr;
    seed::Check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db, sql);
    while (sqlite3_step(st) == SQLITE_ROW) take(st);
    sqlite3_finalize(st);
  };
  RowTemplate out;
  // The ids of one check's rows share their numbers.
  std::vector<std::map<std::string, std::size_t, std::less<>>> numbering;
  std::map<std::string, std::size_t> checkOf;  // check id → index in out.Checks
  rows("SELECT id,status,business_date,number,version,updated_at,json FROM checks ORDER BY number",
       [&](sqlite3_stmt* st) {
         auto& n = numbering.emplace_back();
         CheckRows c;
         c.ID = seed::Parse(seed::Column(st, 0), fixed, n, false);
         c.Status = seed::Parse(seed::Column(st, 1), fixed, n, false);
         c.BusinessDate = seed::Parse(seed::Column(st, 2), fixed, n, false);
         c.Number = sqlite3_column_int64(st, 3);
         c.Version = sqlite3_column_int64(st, 4);
         c.UpdatedAt = seed::Parse(seed::Column(st, 5), fixed, n, false);
         c.JSON = seed::Parse(seed::Column(st, 6), fixed, n, false);
         out.BusinessDate = c.BusinessDate.Base;
         checkOf[c.ID.Base] = out.Checks.size();
         out.Checks.push_back(std::move(c));
       });
  // Each operation and command belongs to the check its text names.
  auto owner = [&](const std::string& text) -> std::size_t {
    for (const auto& [id, i] : checkOf)
      if (text.find(id) != std::string::npos) return i;
    throw std::runtime_error("an operation of no check: " + text.substr(0, 200));
  };
  rows("SELECT op_id,type,created_at,json FROM ops ORDER BY seq", [&](sqlite3_stmt* st) {
    const std::string json = seed::Column(st, 3);
    const std::size_t i = owner(json);
    auto& n = numbering[i];
    out.Checks[i].Ops.push_back(
        {seed::Parse(seed::Column(st, 0), fixed, n, false), seed::Parse(seed::Column(st, 1), fixed, n, false),
         seed::Parse(seed::Column(st, 2), fixed, n, false), seed::Parse(json, fixed, n, true)});
  });
  rows(
      "SELECT command_id,device_id,user_id,type,fingerprint,response,created_at FROM commands ORDER BY rowid",
      [&](sqlite3_stmt* st) {
        const std::string response = seed::Column(st, 5);
        const std::size_t i = owner(response);
        auto& n = numbering[i];
        out.Checks[i].Commands.push_back({seed::Parse(seed::Column(st, 0), fixed, n, false),
                                          seed::Parse(seed::Column(st, 1), fixed, n, false),
                                          seed::Parse(seed::Column(st, 2), fixed, n, false),
                                          seed::Parse(seed::Column(st, 3), fixed, n, false),
                                          seed::Parse(seed::Column(st, 4), fixed, n, false),
                                          seed::Parse(response, fixed, n, true),
                                          seed::Parse(seed::Column(st, 6), fixed, n, false)});
      });
  rows("SELECT line_id,check_id,consumed_at FROM stock_consumed_lines ORDER BY rowid", [&](sqlite3_stmt* st) {
    const std::string check = seed::Column(st, 1);
    const auto it = checkOf.find(check);
    if (it == checkOf.end()) throw std::runtime_error("a settled line of no check: " + check);
    auto& n = numbering[it->second];
    out.Checks[it->second].SettledLines.push_back({seed::Parse(seed::Column(st, 0), fixed, n, false),
                                                   seed::Parse(check, fixed, n, false),
                                                   seed::Parse(seed::Column(st, 2), fixed, n, false)});
  });
  sqlite3_close(db);
  for (CheckRows& c : out.Checks) {
    if (c.Ops.size() != static_cast<std::size_t>(CheckLife::kCommandsPerCheck))
      throw std::runtime_error(fmt::format("a check of {} operations", c.Ops.size()));
    for (const auto& [id, k] : numbering[static_cast<std::size_t>(&c - out.Checks.data())])
      if (k >= seed::kIDsPerCheck) throw std::runtime_error("a check with more than 64 ids");
  }
  return out;
}

// What a seeded folder holds, beside the log.
struct SeedPlan {
  std::int64_t Checks = 0;        // closed checks, each kCommandsPerCheck operations
  std::int64_t ChecksPerDay = 0;  // on the days before the last one
  bool OpenDay = false;           // the last day is the template's, still open; else every day is closed
  int CommandDays = 30;           // the commands of the last days that many days back (retention's period)
  int SettledDays = 40;           // the settled lines likewise (retention's period for a closed day's)
  // The last this many operations are not pushed yet: the cloud holds the log only up to them, and the hub's
  // push has them to catch up.
  std::int64_t Unpushed = 0;
};

// Writes the folder's file: a READY hub (kLanHub, the LAN menu) and the plan's checks with their
// operations, commands and settled lines, oldest first; the days end at the template's business date when the
// plan keeps it open, else the day before. The log is pushed but for the plan's unpushed tail; the SeededLog
// says how far the cloud holds it.
inline SeededLog SeedFolder(const std::string& path, const RowTemplate& tpl, const SeedPlan& plan) {
  SeedReady(path, kLanHub, LanMenu());
  sqlite3* db = nullptr;
  seed::Check(sqlite3_open(path.c_str(), &db), db, "open");
  auto exec = [&](const char* sql) {
    seed::Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
  };
  // One transaction without syncs; the file is the hub's again (WAL) before it starts.
  exec("PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF; PRAGMA cache_size=-65536; BEGIN");
  auto prepare = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    seed::Check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db, sql);
    return st;
  };
  sqlite3_stmt* op = prepare("INSERT INTO ops (seq,op_id,type,created_at,json,pushed) VALUES (?,?,?,?,?,?)");
  sqlite3_stmt* command = prepare(
      "INSERT INTO commands (command_id,device_id,user_id,type,fingerprint,response,created_at) "
      "VALUES (?,?,?,?,?,?,?)");
  sqlite3_stmt* check = prepare(
      "INSERT INTO checks (id,status,business_date,number,table_id,version,updated_at,json) "
      "VALUES (?,?,?,?,NULL,?,?,?)");
  sqlite3_stmt* counter = prepare(
      "INSERT INTO counters (business_date,last_check_number) VALUES (?,?) "
      "ON CONFLICT(business_date) DO UPDATE SET last_check_number=excluded.last_check_number");
  sqlite3_stmt* settled =
      prepare("INSERT INTO stock_consumed_lines (line_id,check_id,consumed_at) VALUES (?,?,?)");
  auto step = [&](sqlite3_stmt* st, const char* what) {
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) seed::Check(rc == SQLITE_ROW ? SQLITE_ERROR : rc, db, what);
  };
  std::vector<std::string> texts(8);
  auto bind = [&](sqlite3_stmt* st, int i, std::size_t k) {
    sqlite3_bind_text(st, i, texts[k].data(), static_cast<int>(texts[k].size()), SQLITE_STATIC);
  };

  std::int64_t ops = 0;
  for (std::int64_t i = 0; i < plan.Checks; ++i)
    ops += static_cast<std::int64_t>(tpl.Checks[static_cast<std::size_t>(i) % tpl.Checks.size()].Ops.size());
  const std::int64_t pushedThrough = std::max<std::int64_t>(0, ops - plan.Unpushed);
  const std::int64_t perDay = std::max<std::int64_t>(1, plan.ChecksPerDay);
  const int lastDaysBack = plan.OpenDay ? 0 : 1;
  const int days = static_cast<int>((plan.Checks + perDay - 1) / perDay);
  SeededLog out;
  std::string lastCreatedAt, lastDate;
  std::int64_t seq = 0, number = 0;
  for (std::int64_t i = 0; i < plan.Checks; ++i) {
    const int back = lastDaysBack + (days - 1 - static_cast<int>(i / perDay));
    if (i % perDay == 0) number = 0;
    const CheckRows& c = tpl.Checks[static_cast<std::size_t>(i) % tpl.Checks.size()];
    const std::int64_t firstSeq = seq + 1;
    const std::vector<std::string> random = seed::RandomIDs();
    for (const CheckRows::Op& o : c.Ops) {
      ++seq;
      seed::Stamp(o.ID, i, back, seq, random, texts[0]);
      seed::Stamp(o.Type, i, back, seq, random, texts[1]);
      seed::Stamp(o.CreatedAt, i, back, seq, random, texts[2]);
      seed::Stamp(o.JSON, i, back, seq, random, texts[3]);
      sqlite3_bind_int64(op, 1, seq);
      for (int k = 0; k < 4; ++k) bind(op, k + 2, static_cast<std::size_t>(k));
      sqlite3_bind_int(op, 6, seq <= pushedThrough ? 1 : 0);
      step(op, "op");
      if (seq == pushedThrough) out.LastOpID = texts[0];
      lastCreatedAt = texts[2];
    }
    if (back < plan.CommandDays) {
      std::int64_t s = firstSeq;
      for (const CheckRows::Command& m : c.Commands) {
        const seed::Text* parts[] = {&m.ID,          &m.Device,   &m.User,     &m.Type,
                                     &m.Fingerprint, &m.Response, &m.CreatedAt};
        for (std::size_t k = 0; k < 7; ++k) {
          seed::Stamp(*parts[k], i, back, s, random, texts[k]);
          bind(command, static_cast<int>(k + 1), k);
        }
        step(command, "command");
        ++s;
      }
    }
    ++number;
    if (back < plan.SettledDays) {
      for (const CheckRows::Settled& l : c.SettledLines) {
        seed::Stamp(l.Line, i, back, 0, random, texts[0]);
        seed::Stamp(l.Check, i, back, 0, random, texts[1]);
        seed::Stamp(l.At, i, back, 0, random, texts[2]);
        for (int k = 0; k < 3; ++k) bind(settled, k + 1, static_cast<std::size_t>(k));
        step(settled, "settled line");
      }
    }
    seed::Stamp(c.ID, i, back, 0, random, texts[0]);
    seed::Stamp(c.Status, i, back, 0, random, texts[1]);
    seed::Stamp(c.BusinessDate, i, back, 0, random, texts[2]);
    seed::Stamp(c.UpdatedAt, i, back, 0, random, texts[3]);
    seed::Stamp(c.JSON, i, back, 0, random, texts[4]);
    bind(check, 1, 0);
    bind(check, 2, 1);
    bind(check, 3, 2);
    sqlite3_bind_int64(check, 4, number);
    sqlite3_bind_int64(check, 5, c.Version);
    bind(check, 6, 3);
    bind(check, 7, 4);
    step(check, "check");
    bind(counter, 1, 2);
    sqlite3_bind_int64(counter, 2, number);
    step(counter, "counter");
    lastDate = texts[2];
  }
  for (sqlite3_stmt* st : {op, command, check, counter, settled}) sqlite3_finalize(st);
  exec("COMMIT; PRAGMA journal_mode=WAL");
  sqlite3_close(db);

  out.LastSeq = pushedThrough;
  std::map<std::string, std::string> meta{{"lastSeq", std::to_string(seq)},
                                          {"pushedThroughSeq", std::to_string(pushedThrough)},
                                          {"lastCloudAckSeq", std::to_string(pushedThrough)}};
  if (pushedThrough > 0) {
    meta["lastCloudAckOpId"] = out.LastOpID;
    meta["lastPushAt"] = lastCreatedAt;
  }
  if (seq > 0) {
    meta["lastCreatedAt"] = lastCreatedAt;
    meta[plan.OpenDay ? "openBusinessDate" : "lastClosedBusinessDate"] = lastDate;
  }
  SpawnedHub::SetMetaValues(path, meta);
  return out;
}

}  // namespace hub::bench
