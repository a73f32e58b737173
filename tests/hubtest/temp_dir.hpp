#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it when the object ends.
// Paths come as UTF-8 text with "/" between the names on every system (Windows takes "/" as well), so a
// test builds the paths it expects the same way everywhere.

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace hub::testing {

class TempDir {
 public:
  TempDir() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device seed;
    std::mt19937_64 random(seed());
    constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = "hubtest-";
      for (int i = 0; i < 10; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
      std::error_code ec;
      // Made with the caller's rights only, as mkdtemp does; an existing name is never reused.
      if (std::filesystem::create_directory(base / name, ec)) {
        path_ = base / name;
        return;
      }
      if (ec)
        throw std::runtime_error("cannot make a temporary folder in " + Text(base) + ": " + ec.message());
    }
    throw std::runtime_error("no free temporary folder name in " + Text(base));
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::filesystem::path& path() const { return path_; }
  // The path of a name inside the folder, as text ("a/b.db" is allowed; nothing is created).
  std::string file(const std::string& name) const { return Text(path_) + "/" + name; }
  // The folder itself, as text.
  std::string text() const { return Text(path_); }

  // A path as UTF-8 text with "/" between the names.
  static std::string Text(const std::filesystem::path& p) {
    const std::u8string u = p.generic_u8string();
    return std::string(u.begin(), u.end());
  }

 private:
  std::filesystem::path path_;
};

// A path from UTF-8 text, on every system (a std::string path is read in the ANSI code page on Windows).
inline std::filesystem::path U8Path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The path's text written with the system's own separator, as the hub shows the paths it joins and cleans:
// each "/" turned into "\" on Windows; unchanged on POSIX.
inline std::string Native(const std::string& utf8) {
  const std::u8string u = U8Path(utf8).make_preferred().u8string();
  return std::string(u.begin(), u.end());
}

// The whole content of a file, read at once; empty when it cannot be read.
inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

}  // namespace hub::testing
