#pragma once
// Printer bytes in a form a person can read and a golden file can hold: commands in brackets, text in UTF-8
// (the code page decoded by the system's converter, independently of the hub's table), one printed row per
// line. The form is exact: "[[" is a literal "[", and every byte that is neither text nor a known command is
// [xx].

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cp857_reference.hpp"

namespace hub::printing::testing {

// Hex of bytes, "1B 40 0A".
inline std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", c);
  return out;
}

// Bytes from hex, "1B 40".
inline std::string unhex(std::string_view h) {
  std::string out;
  std::istringstream in{std::string(h)};
  unsigned v = 0;
  while (in >> std::hex >> v) out += static_cast<char>(v);
  return out;
}

inline std::string readable(std::string_view b) {
  std::string out;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  for (std::size_t i = 0; i < b.size();) {
    const unsigned char c = at(i);
    const std::size_t left = b.size() - i;
    if (c == 0x1B && left >= 2 && b[i + 1] == '@') {
      out += "[ESC @]";
      i += 2;
    } else if (c == 0x1B && left >= 5 && b[i + 1] == 'p') {
      out += fmt::format("[ESC p {} {} {}]", at(i + 2), at(i + 3), at(i + 4));
      i += 5;
    } else if (c == 0x1B && left >= 3 && std::string_view("taEd").find(b[i + 1]) != std::string_view::npos) {
      out += fmt::format("[ESC {} {}]", b[i + 1], at(i + 2));
      i += 3;
    } else if (c == 0x1D && left >= 3 && b[i + 1] == '!') {
      out += fmt::format("[GS ! {:02X}]", at(i + 2));
      i += 3;
    } else if (c == 0x1D && left >= 4 && b[i + 1] == 'V') {
      out += fmt::format("[GS V {} {}]", at(i + 2), at(i + 3));
      i += 4;
    } else if (c == 0x0A) {
      out += "\n";
      ++i;
    } else if (c == '[') {
      out += "[[";
      ++i;
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else if (std::string u = c >= 0x80 ? SystemCP857Char(c) : std::string(); !u.empty()) {
      out += u;
      ++i;
    } else {
      out += fmt::format("[{:02X}]", c);
      ++i;
    }
  }
  return out;
}

// Compares the readable form of bytes with a golden file under tests/printing/golden; with
// HUB_UPDATE_GOLDEN=1 in the environment the file is written instead (read it before committing it).
inline std::string goldenPath(std::string_view name) {
  return (std::filesystem::path(__FILE__).parent_path() / "golden" / name).string();
}
inline std::string readGolden(std::string_view name, std::string_view actual) {
  const std::string path = goldenPath(name);
  if (const char* u = std::getenv("HUB_UPDATE_GOLDEN"); u != nullptr && std::string_view(u) == "1") {
    std::ofstream(path, std::ios::binary) << actual;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace hub::printing::testing
