#pragma once
// The printed rows of a text job: the bytes between line feeds once the renderer's own commands are taken out.
// Shared by the renderer's random-input test and its libFuzzer target.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace hub::printing::testing {

// Any other control byte sets `fault` (the first one only) and is left out of the rows.
inline std::vector<std::string> PrintedRows(std::string_view b, std::string& fault) {
  std::vector<std::string> rows(1);
  for (std::size_t i = 0; i < b.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(b[i]);
    if (c == 0x1B && i + 1 < b.size() && b[i + 1] == '@') {
      i += 1;
    } else if ((c == 0x1B || c == 0x1D) && i + 2 < b.size() &&
               std::string_view("taEd!").find(b[i + 1]) != std::string_view::npos) {
      i += 2;
    } else if (c == 0x1D && i + 3 < b.size() && b[i + 1] == 'V') {
      i += 3;
    } else if (c == 0x0A) {
      rows.emplace_back();
    } else if (c < 0x20 || c == 0x7F) {
      if (fault.empty()) fault = fmt::format("control byte {:02X} at {}", c, i);
    } else {
      rows.back() += static_cast<char>(c);
    }
  }
  return rows;
}

}  // namespace hub::printing::testing
