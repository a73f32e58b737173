/*
 * Checks the raster path from the stored font bytes to the bytes sent to a printer. Small
 * hand-made fonts exercise the parser, and the built-in ones are checked glyph by glyph. For the
 * renderer, lines are turned into a job, the job is taken apart again into bands and rows, and the
 * rows are compared with a canvas the test draws itself or with bytes written out by hand. The
 * canvas shares its drawing code with the renderer, so the glyph test also sets one glyph's dots
 * straight from the font's bits. The last tests go through renderJob with whole payloads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "escpos.hpp"
#include "fixtures.hpp"
#include "hubtest/result_matchers.hpp"
#include "printing/font.hpp"
#include "printing/layouts.hpp"
#include "printing/raster.hpp"
#include "printing/render.hpp"

namespace hub::printing {
namespace {

using hub::testing::FailsWith;
using ::testing::ElementsAre;
using namespace hub::printing::testing;

// ---- fonts ----

std::vector<std::uint8_t> tinyFont(std::uint16_t version, std::int32_t count,
                                   std::vector<std::uint8_t> glyphs) {
  // Builds a 12-byte header and appends the glyph records: four letters, the version, the glyph
  // height of 2, then the record count in four bytes, lowest first. Just the low byte of the
  // version is written. The count is not checked against the glyphs, which lets a test claim more
  // records than it supplies.
  std::vector<std::uint8_t> f{'V', 'L', 'F', 'T', static_cast<std::uint8_t>(version), 0, 2, 0};
  for (int i = 0; i < 4; ++i)
    f.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(count) >> (8 * i)));
  f.insert(f.end(), glyphs.begin(), glyphs.end());
  return f;
}

// 'A', advance 4, width 3: two rows of one byte.
const std::vector<std::uint8_t> kGlyphA{'A', 0, 0, 0, 4, 3, 0xE0, 0xA0};

// Each case damages one thing and expects the message for exactly that, so the parser has to tell
// a cut record head from a cut bitmap and from bytes left over.
TEST(Font, ParserRefusesDamagedData) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> data;
    std::string error;
  };
  std::vector<std::uint8_t> wrongMagic = tinyFont(1, 1, kGlyphA);
  wrongMagic[0] = 'X';
  // Copied because the built-in data is only viewed, while the cases need one version a byte short
  // and one a byte long.
  std::vector<std::uint8_t> regular(regularFontData().begin(), regularFontData().end());
  std::vector<std::uint8_t> cut = regular, longer = regular, short11 = tinyFont(1, 0, {});
  // One byte less than the header. Its letters are right, but it is refused with the same message
  // as wrong letters.
  short11.resize(11);
  cut.pop_back();
  longer.push_back(0);
  const Case cases[] = {
      {"11 bytes", short11, "font: bad magic"},
      {"other letters", wrongMagic, "font: bad magic"},
      {"version 2", tinyFont(2, 1, kGlyphA), "font: version 2"},
      {"record head cut", tinyFont(1, 2, {kGlyphA.begin(), kGlyphA.end()}), "font: truncated"},
      {"bitmap cut", tinyFont(1, 1, {'A', 0, 0, 0, 4, 3, 0xE0}), "font: truncated glyph"},
      {"a byte after the last glyph", tinyFont(1, 1, {'A', 0, 0, 0, 4, 3, 0xE0, 0xA0, 0}),
       "font: trailing bytes"},
      {"the built-in font one byte short", cut, "font: truncated glyph"},
      {"the built-in font one byte long", longer, "font: trailing bytes"},
  };
  for (const Case& c : cases) EXPECT_THAT(parseFont(c.data), FailsWith(c.error)) << c.what;
}

TEST(Font, ALaterRecordReplacesAnEarlierOne) {
  std::vector<std::uint8_t> two = kGlyphA;
  // Advance 7 and width 9. Nine dots need two bytes a row, so the two rows take four bytes.
  two.insert(two.end(), {'A', 0, 0, 0, 7, 9, 0xFF, 0x80, 0x01, 0x00});
  // Kept in a variable because a parsed glyph points into the bytes it came from; they must live
  // as long as the font.
  const std::vector<std::uint8_t> data = tinyFont(1, 2, two);
  auto f = parseFont(data);
  ASSERT_OK(f);
  ASSERT_TRUE(f->has(U'A'));
  EXPECT_EQ(f->find(U'A')->advance, 7);
  EXPECT_EQ(f->find(U'A')->rowBytes(), 2);
  EXPECT_EQ(f->measure("AAx"), 14);  // characters without a glyph count 0
}

TEST(Font, BuiltInFontsHoldExactlyTheCharacterSet) {
  auto fonts = loadFonts();
  ASSERT_OK(fonts);
  // The sizes add up from the format: 12 bytes of header, 130 records with 6 bytes of head each,
  // and 24 rows of bitmap. For the regular font that is 12 + 780 + 24 * 230 = 6312, where 230 is
  // the sum of the glyphs' row bytes; for the bold one the sum is 240.
  EXPECT_EQ(regularFontData().size(), 6312u);
  EXPECT_EQ(boldFontData().size(), 6552u);
  std::set<char32_t> want;
  for (char32_t c = 0x20; c <= 0x7E; ++c) want.insert(c);
  for (char32_t c : U"·ÇÑÖÜàáâçèéíîñóöúûüĞğİıŞş–—‘’“”•…€₺") {
    // The loop over a string literal also visits its terminating zero, which is no character of
    // the set.
    if (c != 0) want.insert(c);
  }
  // 95 printable ASCII characters and the 35 listed above. This checks the test's own list before
  // the fonts are held against it.
  ASSERT_EQ(want.size(), 130u);
  const auto [regular, bold] = *fonts;
  for (const auto& [f, data, m] :
       {std::tuple{regular, regularFontData(), 18}, std::tuple{bold, boldFontData(), 19}}) {
    EXPECT_EQ(f->height, 24);
    std::set<char32_t> have;
    for (const auto& [c, g] : f->glyphs) {
      have.insert(c);
      EXPECT_GE(g.advance, 4) << unsigned(c);
      EXPECT_LE(g.advance, 20) << unsigned(c);
      // A glyph's bitmap may reach up to two dots past its advance, into the space of the next
      // character, but is never narrower than the advance.
      EXPECT_GE(g.width, g.advance) << unsigned(c);
      EXPECT_LE(g.width, g.advance + 2) << unsigned(c);
      EXPECT_TRUE(g.rows >= data.data() && g.rows + 24 * g.rowBytes() <= data.data() + data.size())
          << "glyph rows point into the stored font";
    }
    EXPECT_EQ(have, want);
    EXPECT_EQ(f->find(U' ')->advance, 5);
    // Digits of equal width keep right-aligned amounts in columns.
    for (char32_t d = U'0'; d <= U'9'; ++d) EXPECT_EQ(f->find(d)->advance, 11);
    EXPECT_EQ(f->find(U'M')->advance, m);
  }
  // Compares pointers: a second call must hand out the same font object, not an equal one.
  EXPECT_EQ(loadFonts()->first, regular) << "parsed once";
}

// ---- raster bytes ----

// A raster job taken apart: its bands and rows, and what follows each copy.
struct Raster {
  // The row count each band's header declares. It can exceed the rows collected when the data ends
  // early.
  std::vector<int> bandRows;
  int rowBytes = 0;
  std::vector<std::string> rows;  // every band's rows, one copy
  // Empty when the job has the expected form. A later fault overwrites an earlier one.
  std::string error;
};

// Reads one copy from b at i (moved past the copy's bands).
Raster readCopy(const std::string& b, std::size_t& i) {
  // A band is an 8-byte header and its rows. The header holds four fixed bytes, then the bytes per
  // row and the number of rows, each low byte first: 48 00 18 00 means 72 bytes and 24 rows. The
  // fixed bytes are compared with an explicit length because the last of them is zero and would
  // end a plain literal.
  Raster r;
  while (i + 8 <= b.size() && b.compare(i, 4, std::string("\x1D\x76\x30\x00", 4)) == 0) {
    const int xb = static_cast<unsigned char>(b[i + 4]) | static_cast<unsigned char>(b[i + 5]) << 8;
    const int n = static_cast<unsigned char>(b[i + 6]) | static_cast<unsigned char>(b[i + 7]) << 8;
    if (r.rowBytes != 0 && r.rowBytes != xb) r.error = "row width changes";
    r.rowBytes = xb;
    r.bandRows.push_back(n);
    i += 8;
    // A row that is cut short is not taken, and i stays in front of it.
    for (int k = 0; k < n && i + static_cast<std::size_t>(xb) <= b.size();
         ++k, i += static_cast<std::size_t>(xb)) {
      r.rows.push_back(b.substr(i, static_cast<std::size_t>(xb)));
    }
  }
  return r;
}

// Accepts a job of exactly one copy: the initialisation, the bands, then afterCopy and nothing
// more. The default is the feed that ends a copy without a cut.
Raster readJob(const std::string& b, const std::string& afterCopy = "\x1B\x64\x03") {
  Raster r;
  if (b.compare(0, 2, "\x1B\x40") != 0) {
    r.error = "no initialisation";
    return r;
  }
  std::size_t i = 2;
  r = readCopy(b, i);
  if (b.compare(i, afterCopy.size(), afterCopy) != 0) r.error = "copy does not end with the feed";
  if (i + afterCopy.size() != b.size()) r.error = "bytes after the first copy";
  return r;
}

// A failure comes back as text, so a comparison in a test fails and shows the reason. The settings
// are one copy without a cut, the form readJob expects.
std::string render(const std::vector<Line>& lines, std::int64_t widthMm = 80) {
  auto r = renderRaster(lines, {.PaperWidthMm = widthMm, .CodePage = 13, .Cut = false, .Copies = 1});
  return r ? *r : "failed: " + r.error().text();
}

std::string rowsOf(const canvas& c) {
  return std::string(c.pixels.begin(), c.pixels.end());
}
std::string rowsOf(const Raster& r) {
  std::string s;
  for (const std::string& row : r.rows) s += row;
  return s;
}

TEST(RenderRaster, RuleLines) {
  // 48 00 is 72 bytes a row, the 576 dots of 80 mm paper, and 0C 00 is the 12 rows of a rule.
  std::string want = unhex("1B 40 1D 76 30 00 48 00 0C 00");
  for (int row = 0; row < 12; ++row) want += std::string(72, row == 5 || row == 6 ? '\xFF' : '\0');
  want += unhex("1B 64 03");
  EXPECT_EQ(render({{.Rule = '-'}}), want);

  const Raster dbl = readJob(render({{.Rule = '='}}, 58));
  ASSERT_EQ(dbl.error, "");
  // 58 mm paper takes 48 bytes a row, which is 384 dots.
  EXPECT_EQ(dbl.rowBytes, 48);
  ASSERT_EQ(dbl.rows.size(), 12u);
  // The double rule is two strokes of two rows with two blank rows between them, centred in the
  // 12.
  for (int row = 0; row < 12; ++row) {
    const bool black = row == 3 || row == 4 || row == 7 || row == 8;
    EXPECT_EQ(dbl.rows[row], std::string(48, black ? '\xFF' : '\0')) << row;
  }
}

TEST(RenderRaster, BandsOf24Rows) {
  canvas c = newCanvas(576);
  std::string none;
  c.bands(none);
  EXPECT_EQ(none, "") << "an empty canvas sends no band";
  // 30 rows do not divide by 24, so the second band holds the remaining 6 and its header must say
  // so.
  c.addRows(30);
  c.set(0, 29);
  std::string out;
  c.bands(out);
  ASSERT_EQ(out.size(), 8u + 24 * 72 + 8 + 6 * 72);
  EXPECT_EQ(hex(out.substr(0, 8)), "1D 76 30 00 48 00 18 00");
  EXPECT_EQ(hex(out.substr(8 + 24 * 72, 8)), "1D 76 30 00 48 00 06 00");
  // The dot at x 0 is the highest bit of the row's first byte. Row 29 is the last one, so that
  // byte stands 72 from the end.
  EXPECT_EQ(hex(out.substr(out.size() - 72, 1)), "80");
  // A job without lines still initialises the printer and feeds the paper.
  EXPECT_EQ(render({}), unhex("1B 40 1B 64 03"));
}

TEST(RenderRaster, RowHeightsFollowTheSize) {
  for (const auto& [size, rows] :
       {std::pair{Size::Normal, 24}, {Size::DoubleHeight, 48}, {Size::Double, 48}}) {
    const Raster r = readJob(render({{.Text = "Ayran", .Size = size}}, 58));
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.rowBytes, 48);
    EXPECT_EQ(r.rows.size(), static_cast<std::size_t>(rows));
  }
  // Blanks alone must not shrink to a line without height, or the spacing they stand for would be
  // lost.
  EXPECT_EQ(readJob(render({{.Text = "   "}})).rows.size(), 24u) << "an empty text is one blank band";
}

TEST(RenderRaster, GlyphsAreTheFontsBits) {
  const auto [regular, bold] = *loadFonts();
  // The lira sign is drawn as its own glyph, its bits as stored.
  canvas want = newCanvas(576);
  want.addRows(24);
  const glyph* lira = regular->find(U'₺');
  ASSERT_NE(lira, nullptr);
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < lira->width; ++x) {
      // Dots are packed eight to a byte from the left, and each row starts on a new byte. For x =
      // 10 that is the row's second byte and mask 0x20.
      if (lira->rows[y * lira->rowBytes() + x / 8] & (0x80 >> (x % 8))) want.set(x, y);
    }
  }
  EXPECT_EQ(rowsOf(readJob(render({{.Text = "₺"}}))), rowsOf(want));
  // The sign must not be replaced by the letters TL.
  EXPECT_NE(rowsOf(readJob(render({{.Text = "₺"}}))), rowsOf(readJob(render({{.Text = "TL"}}))));

  // Characters outside the fonts are drawn as "?"; a tab as a space.
  EXPECT_EQ(render({{.Text = "aαb"}}), render({{.Text = "a?b"}}));
  EXPECT_EQ(render({{.Text = "a\tb"}}), render({{.Text = "a b"}}));
  // The bold flag has to select the other font; had it been ignored, both jobs would be equal.
  EXPECT_NE(render({{.Text = "Kalın", .Bold = true}}), render({{.Text = "Kalın"}}));

  // Scaled: every dot becomes a 2 x 2 block.
  canvas big = newCanvas(576);
  big.addRows(48);
  big.drawText(*bold, "Ş", 0, 0, 2, 2);
  EXPECT_EQ(rowsOf(readJob(render({{.Text = "Ş", .Bold = true, .Size = Size::Double}}))), rowsOf(big));
}

TEST(RenderRaster, PlacesRightPartsAndAlignment) {
  const auto [regular, bold] = *loadFonts();
  canvas want = newCanvas(576);
  want.addRows(24);
  want.drawText(*regular, "Ayran", 0, 0, 1, 1);
  // The right part starts at the paper's width less its own, so its last advance ends at dot 576.
  want.drawText(*regular, "60,00 TL", 576 - static_cast<int>(regular->measure("60,00 TL")), 0, 1, 1);
  EXPECT_EQ(rowsOf(readJob(render({{.Text = "Ayran", .Right = "60,00 TL"}}))), rowsOf(want));

  // A centred line is centred on the full width, its indent ignored.
  EXPECT_EQ(render({{.Text = "ABC", .Align = Align::Center, .Indent = 5}}),
            render({{.Text = "ABC", .Align = Align::Center}}));
  canvas centred = newCanvas(576);
  centred.addRows(24);
  // The integer division leaves an odd spare dot on the right.
  centred.drawText(*regular, "ABC", (576 - static_cast<int>(regular->measure("ABC"))) / 2, 0, 1, 1);
  EXPECT_EQ(rowsOf(readJob(render({{.Text = "ABC", .Align = Align::Center}}))), rowsOf(centred));

  // A right part too wide for the row goes on a band of its own; one wider than the paper keeps its right
  // end.
  const std::string wide(40, 'W');
  EXPECT_EQ(readJob(render({{.Text = "Kahve", .Right = wide}})).rows.size(), 48u);
  canvas cut = newCanvas(576);
  cut.addRows(48);
  // Starts at a negative x, so the left end falls off the paper. The y of 24 puts it on the second
  // band, even though the text on the first is empty.
  cut.drawText(*regular, wide, 576 - regular->measure(wide), 24, 1, 1);
  EXPECT_LT(576 - regular->measure(wide), 0);
  EXPECT_EQ(rowsOf(readJob(render({{.Text = "", .Right = wide}}))), rowsOf(cut));
}

TEST(RenderRaster, CopiesRepeatTheBands) {
  const std::vector<Line> lines = {{.Text = "x"}};
  const std::string one = render(lines);
  auto two = renderRaster(lines, {.PaperWidthMm = 80, .Cut = true, .Copies = 2});
  ASSERT_OK(two);
  // Strips the two initialisation bytes in front and the three feed bytes behind, five in all, to
  // leave the bands alone.
  const std::string bands = one.substr(2, one.size() - 5);
  // The initialisation is sent once for the job, while the feed and the cut follow each copy.
  EXPECT_EQ(*two, "\x1B\x40" + bands + unhex("1B 64 03 1D 56 42 00") + bands + unhex("1B 64 03 1D 56 42 00"));
}

// Printer workers render at the same time; the fonts load once under them (run under ThreadSanitizer too).
TEST(RenderRaster, WorkersRenderAtTheSameTime) {
  LayoutContext ctx = context();
  ctx.Printer.Encoding = "RASTER";
  const std::string body = json(payload("TEST"));
  // Sized before the threads start, so each worker writes to its own string and none of them
  // moves.
  std::vector<std::string> out(4);
  {
    // The threads are joined when this block closes, before the results are read.
    std::vector<std::jthread> workers;
    for (std::string& o : out) {
      workers.emplace_back([&] {
        auto r = renderJob("TEST", body, ctx);
        o = r ? *r : r.error().text();
      });
    }
  }
  for (const std::string& o : out) EXPECT_EQ(o, out[0]);
  // Four equal error texts would pass the comparison above; the size shows that a page was
  // rendered.
  EXPECT_GT(out[0].size(), 1000u);
}

// The test page through renderJob, also written as a picture (PBM) beside the test binary for a person to
// look at.
TEST(RenderRaster, TestPagePicture) {
  LayoutContext ctx = context();
  ctx.Printer.Encoding = "RASTER";
  // Without a cut the job ends with the plain feed, as readJob expects.
  ctx.Printer.Cut = false;
  auto job = renderJob("TEST", json(payload("TEST")), ctx);
  ASSERT_OK(job);
  const Raster r = readJob(*job);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.rowBytes, 72);
  // Title 48 rows, five text rows, a rule, four sample rows (one double height), a rule, the closing row.
  EXPECT_EQ(r.rows.size(), 48u + 5 * 24 + 12 + 3 * 24 + 48 + 12 + 24);
  // The last band is left out because it may be shorter than 24 rows.
  for (std::size_t b = 0; b + 1 < r.bandRows.size(); ++b) EXPECT_EQ(r.bandRows[b], 24);
  std::error_code ec;
  // Where the link cannot be read, the directory is empty and the picture lands in the working
  // directory.
  const auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  const std::string path = (dir / "raster_test_page.pbm").string();
  RecordProperty("picture", path);
  std::ofstream pbm(path, std::ios::binary);
  // Binary PBM packs its dots as the raster rows do, leftmost in the high bit and 1 for black, so
  // the rows are written unchanged after the header.
  pbm << "P4\n576 " << r.rows.size() << "\n" << rowsOf(r);
  ASSERT_TRUE(pbm.good());
}

}  // namespace
}  // namespace hub::printing
