// Writes the raster renderer's two bitmap fonts (regular and bold, 24 rows, 130 characters) as a C++ source
// of byte arrays. The advances are the printed layout's: space 5, every digit 11, M 18 (bold 19), all others
// the font's own rounded and held to 4..20; a glyph whose advance is set is squeezed or stretched to it.

#include <ft2build.h>
#include FT_FREETYPE_H

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kHeight = 24;
// Sizes in pixels per em: the regular face at 16.5 and the bold at 18 give lower-case letters of the same
// height and the file sizes the renderer's tests know (6,312 and 6,552 bytes).
constexpr double kRegularSize = 16.5, kBoldSize = 18;

std::vector<char32_t> charset() {
  std::vector<char32_t> cs;
  for (char32_t c = 0x20; c <= 0x7E; ++c) cs.push_back(c);
  for (char32_t c : {U'·', U'Ç', U'Ñ', U'Ö', U'Ü', U'à', U'á', U'â', U'ç', U'è', U'é', U'í',
                     U'î', U'ñ', U'ó', U'ö', U'ú', U'û', U'ü', U'Ğ', U'ğ', U'İ', U'ı', U'Ş',
                     U'ş', U'–', U'—', U'‘', U'’', U'“', U'”', U'•', U'…', U'€', U'₺'}) {
    cs.push_back(c);
  }
  std::sort(cs.begin(), cs.end());
  return cs;
}

struct Glyph {
  char32_t c = 0;
  int advance = 0, width = 0;
  std::vector<std::uint8_t> rows;  // kHeight rows of ceil(width/8) bytes
};

struct Ink {
  int left = 0, top = 0, w = 0, h = 0;  // left: from the pen; top: rows above the baseline
  std::vector<std::uint8_t> on;         // w*h, 1 = black
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "fontgen: %s\n", why.c_str());
  std::exit(1);
}

Ink render(FT_Face face, char32_t c, double sx) {
  FT_Matrix m{static_cast<FT_Fixed>(std::lround(sx * 65536.0)), 0, 0, 0x10000};
  FT_Set_Transform(face, &m, nullptr);
  const FT_UInt idx = FT_Get_Char_Index(face, c);
  if (idx == 0) die(fmt::format("no glyph for U+{:04X}", static_cast<unsigned>(c)));
  if (FT_Load_Glyph(face, idx, FT_LOAD_TARGET_MONO) || FT_Render_Glyph(face->glyph, FT_RENDER_MODE_MONO)) {
    die(fmt::format("cannot render U+{:04X}", static_cast<unsigned>(c)));
  }
  const FT_Bitmap& b = face->glyph->bitmap;
  Ink ink{face->glyph->bitmap_left,
          face->glyph->bitmap_top,
          static_cast<int>(b.width),
          static_cast<int>(b.rows),
          {}};
  ink.on.resize(static_cast<std::size_t>(ink.w) * ink.h);
  for (int y = 0; y < ink.h; ++y) {
    for (int x = 0; x < ink.w; ++x)
      ink.on[y * ink.w + x] = (b.buffer[y * b.pitch + x / 8] >> (7 - x % 8)) & 1;
  }
  return ink;
}

double naturalAdvance(FT_Face face, char32_t c) {
  FT_Set_Transform(face, nullptr, nullptr);
  if (FT_Load_Char(face, c, FT_LOAD_NO_HINTING)) die("cannot load glyph");
  return face->glyph->linearHoriAdvance / 65536.0;
}

int fixedAdvance(char32_t c, bool bold) {
  if (c == U' ') return 5;
  if (c >= U'0' && c <= U'9') return 11;
  if (c == U'M') return bold ? 19 : 18;
  return 0;
}

std::vector<Glyph> build(const char* path, bool bold, FT_Library lib, int baseline) {
  FT_Face face;
  if (FT_New_Face(lib, path, 0, &face)) die(std::string("cannot open ") + path);
  const double size = bold ? kBoldSize : kRegularSize;
  FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(std::lround(size * 64)), 72, 72);
  std::vector<Glyph> out;
  for (char32_t c : charset()) {
    const double natural = naturalAdvance(face, c);
    int adv = fixedAdvance(c, bold);
    double sx = 1.0;
    if (adv == 0) {
      adv = std::clamp(static_cast<int>(std::lround(natural)), 4, 20);
    } else if (c != U' ') {
      sx = adv / natural;
    }
    Glyph g{c, adv, adv, {}};
    Ink ink = render(face, c, sx);
    // Ink left of the pen moves right; ink past two columns beyond the advance is cut.
    const int shift = std::max(0, -ink.left);
    int right = 0;
    for (int y = 0; y < ink.h; ++y) {
      for (int x = 0; x < ink.w; ++x) {
        if (ink.on[y * ink.w + x]) right = std::max(right, ink.left + shift + x + 1);
      }
    }
    // The underscore's bar is cut at its advance: a run of them stays one line, and it spares a byte a row.
    g.width = c == U'_' ? adv : std::clamp(right, adv, adv + 2);
    const int rb = (g.width + 7) / 8;
    g.rows.assign(static_cast<std::size_t>(kHeight) * rb, 0);
    for (int y = 0; y < ink.h; ++y) {
      const int row = baseline - ink.top + y;
      if (row < 0 || row >= kHeight) continue;
      for (int x = 0; x < ink.w; ++x) {
        const int col = ink.left + shift + x;
        if (!ink.on[y * ink.w + x] || col < 0 || col >= g.width) continue;
        g.rows[row * rb + col / 8] |= static_cast<std::uint8_t>(0x80 >> (col % 8));
      }
    }
    out.push_back(std::move(g));
  }
  FT_Done_Face(face);
  return out;
}

std::vector<std::uint8_t> file(const std::vector<Glyph>& glyphs) {
  std::vector<std::uint8_t> f{'V', 'L', 'F', 'T', 1, 0, kHeight, 0};
  const auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put32(static_cast<std::uint32_t>(glyphs.size()));
  for (const Glyph& g : glyphs) {
    put32(static_cast<std::uint32_t>(g.c));
    f.push_back(static_cast<std::uint8_t>(g.advance));
    f.push_back(static_cast<std::uint8_t>(g.width));
    f.insert(f.end(), g.rows.begin(), g.rows.end());
  }
  return f;
}

std::string array(const char* name, const std::vector<std::uint8_t>& bytes) {
  std::string s = fmt::format("constexpr std::uint8_t {}[{}] = {{", name, bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    s += (i % 16 == 0) ? "\n   " : "";
    s += fmt::format(" 0x{:02X},", bytes[i]);
  }
  return s + "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: fontgen DejaVuSans.ttf DejaVuSans-Bold.ttf out.cpp");
  FT_Library lib;
  if (FT_Init_FreeType(&lib)) die("cannot start FreeType");
  // Rows 0..4 above the tallest capital accent, the baseline at row 18, descenders below.
  constexpr int kBaseline = 18;
  const auto regular = file(build(argv[1], false, lib, kBaseline));
  const auto bold = file(build(argv[2], true, lib, kBaseline));
  FT_Done_FreeType(lib);
  std::ofstream out(argv[3], std::ios::binary);
  out << "// Generated by tools/fontgen from DejaVu Sans and DejaVu Sans Bold (licence: "
         "LICENSE-DejaVu.txt);\n"
         "// do not edit. The raster renderer's font files, in the format described in printing/font.hpp.\n\n"
         "#include <cstdint>\n#include <span>\n\n#include \"printing/font.hpp\"\n\n"
         "namespace hub::printing {\n\nnamespace {\n\n"
      << array("kRegular", regular) << "\n"
      << array("kBold", bold)
      << "\n}  // namespace\n\n"
         "std::span<const std::uint8_t> regularFontData() { return kRegular; }\n"
         "std::span<const std::uint8_t> boldFontData() { return kBold; }\n\n"
         "}  // namespace hub::printing\n";
  std::fprintf(stderr, "regular %zu bytes, bold %zu bytes\n", regular.size(), bold.size());
  return 0;
}
