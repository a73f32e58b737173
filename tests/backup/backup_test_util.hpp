#pragma once
// Helpers of the backup tests: hub databases with chosen meta values and operations, a log that can be
// waited on, and a store that counts or holds its copies.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "domain/store_port.hpp"
#include "hubtest/matchers.hpp"
#include "hubtest/temp_dir.hpp"
#include "logx/logger.hpp"
#include "logx/writer.hpp"
#include "store/db.hpp"

namespace hub::backup::testing {

inline constexpr std::string_view kSetMetaSQL =
    "INSERT INTO meta(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
inline constexpr std::string_view kInsertOpSQL =
    "INSERT INTO ops(seq, op_id, type, created_at, json) VALUES(?, ?, 'CHECK_OPENED', '2024-03-01T09:00:00.000Z', '{}')";

// Writes the meta values and operations 1..ops into an open hub database.
inline void Fill(store::DB& db, const std::map<std::string, std::string>& meta, int64_t ops) {
  auto w = db.Writer();
  ASSERT_OK(w);
  for (const auto& [k, v] : meta) ASSERT_OK((*w)->Run(kSetMetaSQL, k, v));
  for (int64_t seq = 1; seq <= ops; ++seq) ASSERT_OK((*w)->Run(kInsertOpSQL, seq, "op-" + std::to_string(seq)));
}

// A closed hub database at path holding the meta values and operations 1..ops.
inline void MakeHubDB(const std::string& path, const std::map<std::string, std::string>& meta, int64_t ops) {
  auto db = store::DB::Open(path);
  ASSERT_OK(db);
  Fill(**db, meta, ops);
  ASSERT_OK((*db)->Close());
}

inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

using hub::testing::ReadAll;

// The names in a folder, sorted; folders end in "/".
inline std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string() + (e.is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Log lines kept in memory; a test waits for the line a background task will write.
class LogLines final : public logx::Writer {
 public:
  logx::Written Write(std::string_view bytes) override {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(bytes);
    }
    cv_.notify_all();
    return {bytes.size(), std::nullopt};
  }
  // The lines with their stamps cut off ("INFO yedek alındı: …"), newline removed.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      std::string s = l.substr(l.find(' ') + 1);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      out.push_back(s);
    }
    return out;
  }
  // Blocks until n lines contain the text.
  void Await(const std::string& text, std::size_t n = 1) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count(text) >= n; });
  }
  // The same for at most the time given (a test that would otherwise hang when the line never comes); false
  // when the time ran out.
  bool AwaitFor(const std::string& text, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return count(text) >= 1; });
  }

 private:
  std::size_t count(const std::string& text) const {
    std::size_t c = 0;
    for (const auto& l : lines_) c += l.find(text) != std::string::npos;
    return c;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Passes copies through to another store, and lets a test run code inside each copy.
class HookStore final : public domain::Store {
 public:
  explicit HookStore(domain::Store& inner) : inner_(inner) {}
  base::Result<void> VacuumInto(std::string_view path) override {
    if (before) before(path);
    return inner_.VacuumInto(path);
  }
  std::function<void(std::string_view)> before;

 private:
  domain::Store& inner_;
};

}  // namespace hub::backup::testing
