#pragma once
// The two renderers of a document: ESC/POS text in code page 857, and a raster image drawn with the
// built-in bitmap fonts.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "printing/document.hpp"

namespace hub::printing {

// What a renderer needs of the printer besides the lines.
struct renderOptions {
  std::int64_t PaperWidthMm = 0;
  std::int64_t CodePage = 0;  // the number sent with ESC t; the raster renderer sends none
  bool Cut = false;
  std::int64_t Copies = 1;

  // The printer's copy count held to 1 to 3.
  int copies() const { return Copies < 1 ? 1 : (Copies > 3 ? 3 : static_cast<int>(Copies)); }
};

// Characters per row: 32 on 58 mm paper, 48 on any other.
int columnsFor(std::int64_t paperWidthMm);

// ESC/POS bytes of the document in code page 857. Cannot fail.
std::string renderText(const std::vector<Line>& lines, const renderOptions& o);
// ESC/POS raster bytes of the document; fails only when the built-in fonts do not parse.
base::Result<std::string> renderRaster(const std::vector<Line>& lines, const renderOptions& o);

}  // namespace hub::printing
