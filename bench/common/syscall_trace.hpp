#pragma once
// What a process (every thread of it) or one thread writes to SQLite's files and how often it syncs them,
// counted from strace attached for a while: the calls `strace -c -f` counts, with the bytes each write
// returned, split by file, and the database page behind each frame written to the write-ahead log (the
// first four bytes of a frame's 24-byte header, which strace prints with -s 24 -xx).
//
// strace stops the traced threads at every system call, so the traced process runs slower meanwhile: take
// counts from it, and time or CPU from a run without it.

#include <dirent.h>
#include <fmt/format.h>
#include <signal.h>
#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hubtest/hub_process.hpp"

namespace hub::bench {

// The write calls (pwrite64 and the like) to one kind of file, the bytes they wrote, and its syncs.
struct FileIO {
  double Writes = 0, Bytes = 0, Syncs = 0;
};

struct TraceCounts {
  FileIO Log;    // "…-wal": the write-ahead log
  FileIO File;   // the database file itself (the checkpoint's copies)
  double OtherSyncs = 0;  // fsync and fdatasync of any other file (the hub's log file, folders)
  std::map<std::uint32_t, double> FramePages;  // database page → frames written to the log

  double Writes() const { return Log.Writes + File.Writes; }
  double Bytes() const { return Log.Bytes + File.Bytes; }
  double Syncs() const { return Log.Syncs + File.Syncs + OtherSyncs; }
  double Frames() const {
    double n = 0;
    for (const auto& [page, frames] : FramePages) n += frames;
    return n;
  }
};

namespace detail {

// Text strace wrote with -xx: every byte as "\xNN".
inline std::string Unescape(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size();) {
    if (hex.substr(i, 2) == "\\x" && i + 4 <= hex.size()) {
      out += static_cast<char>(std::stoi(std::string(hex.substr(i + 2, 2)), nullptr, 16));
      i += 4;
    } else {
      out += hex[i++];
    }
  }
  return out;
}

// The path strace -y printed for the first argument: "pwrite64(7</a/b.db-wal>, …".
inline std::string FdPath(std::string_view args) {
  const auto open = args.find('<');
  const auto close = args.find('>', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return {};
  return Unescape(args.substr(open + 1, close - open - 1));
}

// The first four bytes of a string strace wrote as "\x00\x00\x01\x2a…": the page number a frame header holds.
inline std::optional<std::uint32_t> HeaderPage(std::string_view args) {
  const auto q = args.find('"');
  if (q == std::string_view::npos || args.size() < q + 1 + 16) return std::nullopt;
  std::uint32_t page = 0;
  for (int i = 0; i < 4; ++i) {
    const std::string_view hex = args.substr(q + 1 + 4 * i, 4);
    if (!hex.starts_with("\\x")) return std::nullopt;
    page = page << 8 | static_cast<std::uint32_t>(std::stoul(std::string(hex.substr(2)), nullptr, 16));
  }
  return page;
}

// The count argument of a write call: the number before the last ", " of its argument list (pwrite64's count
// comes before its offset, write's is the last).
inline std::optional<long> CountArg(std::string_view call, std::string_view args) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == ',' && args[i + 1] == ' ') {
      parts.push_back(args.substr(start, i - start));
      start = i + 2;
    }
  }
  parts.push_back(args.substr(start));
  const std::size_t at = call.starts_with("pwrite") ? 2 : parts.size() - 1;
  if (at >= parts.size()) return std::nullopt;
  try {
    return std::stol(std::string(parts[at]));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

inline bool IsLog(std::string_view path) { return path.ends_with("-wal"); }
inline bool IsDatabase(std::string_view path) { return path.ends_with(".db"); }

}  // namespace detail

// Reads a trace that strace -f -y -s 24 -xx wrote (with or without the thread ids in front).
inline TraceCounts ParseTrace(const std::string& path) {
  TraceCounts c;
  std::ifstream in(path);
  // A call that another thread's call interrupted: its name and file, until "<... name resumed>" gives its end.
  struct Open {
    std::string call, file;
  };
  std::map<std::string, Open> unfinished;  // by thread id
  auto result = [](std::string_view line) -> std::optional<long> {
    const auto eq = line.rfind(" = ");
    if (eq == std::string_view::npos) return std::nullopt;
    try {
      return std::stol(std::string(line.substr(eq + 3)));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  auto count = [&](std::string_view call, std::string_view file, std::optional<long> bytes) {
    const bool write = call.find("write") != std::string_view::npos;
    FileIO* io = detail::IsLog(file) ? &c.Log : detail::IsDatabase(file) ? &c.File : nullptr;
    if (write) {
      if (io == nullptr) return;
      io->Writes += 1;
      if (bytes && *bytes > 0) io->Bytes += static_cast<double>(*bytes);
    } else if (io != nullptr) {
      io->Syncs += 1;
    } else {
      c.OtherSyncs += 1;
    }
  };
  for (std::string raw; std::getline(in, raw);) {
    std::string_view line = raw;
    std::string tid;
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line.front()))) {
      const auto sp = line.find(' ');
      tid = std::string(line.substr(0, sp));
      line.remove_prefix(sp == std::string_view::npos ? line.size() : sp + 1);
    }
    if (line.starts_with("<... ")) {
      auto it = unfinished.find(tid);
      if (it == unfinished.end()) continue;
      count(it->second.call, it->second.file, result(line));
      unfinished.erase(it);
      continue;
    }
    const auto paren = line.find('(');
    if (paren == std::string_view::npos) continue;  // signals, exits
    const std::string_view call = line.substr(0, paren);
    const std::string_view args = line.substr(paren + 1);
    const std::string file = detail::FdPath(args);
    // A frame's header: 24 bytes to the log; the page's own bytes follow in a write of their own.
    if (call.starts_with("pwrite") && detail::IsLog(file) && detail::CountArg(call, args) == 24) {
      if (auto page = detail::HeaderPage(args)) c.FramePages[*page] += 1;
    }
    if (line.find("<unfinished ...>") != std::string_view::npos) {
      unfinished[tid] = Open{std::string(call), file};
      continue;
    }
    count(call, file, result(line));
  }
  return c;
}

// strace attached to every thread of a process, or to one thread alone, until Stop.
class SyscallTrace {
 public:
  static constexpr std::string_view kCalls = "trace=pwrite64,pwritev,pwritev2,write,writev,fsync,fdatasync";

  SyscallTrace(int pid, bool allThreads, std::string out) : pid_(pid), all_(allThreads), out_(std::move(out)) {
    std::vector<std::string> args = {"-qq", "-y", "-s", "24", "-xx", "-e", std::string(kCalls), "-o", out_};
    if (all_) args.insert(args.begin(), "-f");
    args.push_back("-p");
    args.push_back(std::to_string(pid_));
    strace_ = std::make_unique<testing::HubProcess>("/usr/bin/strace", args, std::map<std::string, std::string>{});
    const auto cap = std::chrono::steady_clock::now() + testing::kProgramEventLimit;
    while (!attached()) {
      if (std::chrono::steady_clock::now() > cap) throw std::runtime_error("strace did not attach: " + strace_->Stderr());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  SyscallTrace(const SyscallTrace&) = delete;
  SyscallTrace& operator=(const SyscallTrace&) = delete;

  // Detaches (strace leaves the traced threads running) and counts what it saw.
  TraceCounts Stop() {
    strace_->Signal(SIGINT);
    if (!strace_->Wait(testing::kProgramEventLimit)) throw std::runtime_error("strace did not end");
    TraceCounts c = ParseTrace(out_);
    std::filesystem::remove(out_);
    return c;
  }

 private:
  // Every thread traced (or the one), as /proc says: its TracerPid is strace's.
  bool attached() const {
    const std::string want = std::to_string(strace_->Pid());
    auto traced = [&](const std::string& status) {
      std::ifstream in(status);
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with("TracerPid:")) return line.substr(line.find_first_not_of(" \t", 10)) == want;
      }
      return false;
    };
    if (!all_) return traced(fmt::format("/proc/{}/status", pid_));
    const std::string dir = fmt::format("/proc/{}/task", pid_);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    bool all = true;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      all = all && traced(dir + "/" + e->d_name + "/status");
    }
    closedir(d);
    return all;
  }

  int pid_;
  bool all_;
  std::string out_;
  std::unique_ptr<testing::HubProcess> strace_;
};

// The b-tree (table or index) each page of a database file belongs to now, by SQLite's dbstat table; page 1
// is the file's header and its schema, a page missing from the map is free.
inline std::map<std::uint32_t, std::string> PageOwners(const std::string& path) {
  std::map<std::uint32_t, std::string> owners;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("open " + path);
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name, pageno FROM dbstat", -1, &st, nullptr) != SQLITE_OK) {
    const std::string why = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error("dbstat: " + why);
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    owners[static_cast<std::uint32_t>(sqlite3_column_int64(st, 1))] =
        reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return owners;
}

}  // namespace hub::bench
