/*
 * Pins the exact bytes renderText makes from a list of lines and a set of options. A stream opens
 * with one initialisation and code page selection, then each copy brings its rows and a feed, with
 * a cut if asked for. Alignment, bold and size are printer state, so the tests check both when a
 * command is written and when it is left out. Expected streams are compared whole, as hex or in
 * readable form, except in the layout table, which strips the commands first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "escpos.hpp"
#include "printing/document.hpp"
#include "printing/render.hpp"

namespace hub::printing {
namespace {

using testing::hex;
using testing::readable;
using testing::unhex;

// Cutting is off and there is a single copy, so streams made with these options end with the feed.
const renderOptions k80{.PaperWidthMm = 80, .CodePage = 13, .Cut = false, .Copies = 1};

TEST(RenderText, WorkedExampleAt58mm) {
  const std::vector<Line> lines = {
      {.Text = "ADİSYON", .Align = Align::Center, .Bold = true, .Size = Size::DoubleHeight},
      {.Text = "Ayran", .Right = "60,00 TL"},
  };
  // İ becomes the single byte 98. The second row fills the 32 columns of 58 mm paper: 5 for the
  // name, 19 spaces and 8 for the price.
  const std::string want =
      unhex("1B 40 1B 74 0D 1B 61 01 1B 45 01 1D 21 01 41 44 98 53 59 4F 4E 0A 1B 61 00 1B 45 00 1D 21 00") +
      "Ayran" + std::string(19, ' ') + "60,00 TL\n" + unhex("1B 64 03 1D 56 42 00");
  EXPECT_EQ(hex(renderText(lines, {.PaperWidthMm = 58, .CodePage = 13, .Cut = true, .Copies = 1})),
            hex(want));
}

TEST(RenderText, CopiesAreClampedAndEachEndsWithFeedAndCut) {
  const std::vector<Line> lines = {{.Text = "x"}};
  const std::string copy = "x\n" + unhex("1B 64 03");
  const std::string cut = unhex("1D 56 42 00");
  struct Case {
    std::int64_t copies;
    bool cut;
    int times;
  };
  // Copies are held between 1 and 3: 0 and -4 give one, 7 gives three. The initialisation is not
  // repeated per copy.
  for (const Case c : {Case{0, true, 1}, Case{-4, false, 1}, Case{2, true, 2}, Case{7, false, 3}}) {
    std::string want = unhex("1B 40 1B 74 0D");
    for (int i = 0; i < c.times; ++i) want += copy + (c.cut ? cut : "");
    EXPECT_EQ(hex(renderText(lines, {.PaperWidthMm = 80, .CodePage = 13, .Cut = c.cut, .Copies = c.copies})),
              hex(want))
        << c.copies;
  }
}

TEST(RenderText, RulesOnlyNeedNoStateCommands) {
  const std::vector<Line> lines = {{.Rule = '-'}, {.Rule = '-'}};
  const std::string rule = std::string(48, '-') + "\n";
  // A paper width of 0 falls back to 48 columns, and only the low byte of the code page is sent,
  // so 0x1FD goes out as FD.
  EXPECT_EQ(renderText(lines, {.PaperWidthMm = 0, .CodePage = 0x1FD, .Copies = 1}),
            unhex("1B 40 1B 74 FD") + rule + rule + unhex("1B 64 03"));
}

TEST(RenderText, WritesOnlyTheStateThatChanges) {
  const std::vector<Line> lines = {
      {.Text = "A", .Align = Align::Center, .Bold = true},
      {.Text = "B", .Align = Align::Center, .Bold = true},
      {.Text = "C"},
      {.Text = "D", .Right = "1", .Align = Align::Right, .Size = Size(7)},  // a right part is left-aligned
  };
  // B repeats A's state and adds no command. Size(7) is no known size and prints as normal, also
  // without a command.
  EXPECT_EQ(readable(renderText(lines, k80)),
            "[ESC @][ESC t 13][ESC a 1][ESC E 1]A\nB\n[ESC a 0][ESC E 0]C\nD" + std::string(46, ' ') +
                "1\n[ESC d 3]");
}

TEST(RenderText, PlacesRightPartsAndMargins) {
  struct Case {
    const char* what;
    Line line;
    std::string rows;  // the printed rows, state commands left out
  };
  const std::string r40(40, 'R');
  // Rows are 48 columns wide: 9 + 28 + 11 in the first case. The 40 R's would fit beside "Kahve",
  // yet a right part that wide still moves to its own row.
  const Case cases[] = {
      {"right part ends at column 48",
       {.Text = "2 x Adana", .Right = "1.234,50 TL"},
       "2 x Adana" + std::string(28, ' ') + "1.234,50 TL\n"},
      {"a wide right part goes on its own row",
       {.Text = "Kahve", .Right = r40},
       "Kahve\n" + std::string(8, ' ') + r40 + "\n"},
      {"indent and hang",
       {.Text = "+ " + std::string(50, 'x'), .Indent = 4, .Hang = 2},
       // the continuation rows are joined with a space before they are wrapped again
       "    +\n      " + std::string(42, 'x') + "\n      xx xxxxxx\n"},
      {"an empty row is a bare line feed", {.Text = "  ", .Indent = 4}, "\n"},
      {"double width wraps at 24",
       {.Text = std::string(30, 'a'), .Size = Size::Double},
       std::string(24, 'a') + "\n" + std::string(6, 'a') + "\n"},
      {"wrapped text with a right part",
       {.Text = std::string(40, 'b') + " cc", .Right = "9,00 TL", .Hang = 2},
       std::string(40, 'b') + " 9,00 TL\n  cc\n"},
  };
  for (const Case& c : cases) {
    std::string out = renderText({c.line}, k80);
    // Drop the initialisation, any state command and the feed; what stays is the rows.
    std::string rows = readable(out);
    for (const char* cmd :
         {"[ESC @]", "[ESC t 13]", "[ESC a 0]", "[ESC E 0]", "[GS ! 00]", "[GS ! 11]", "[ESC d 3]"}) {
      // Searches again after each removal, since a command may occur more than once.
      for (auto at = rows.find(cmd); at != std::string::npos; at = rows.find(cmd))
        rows.erase(at, std::string_view(cmd).size());
    }
    EXPECT_EQ(rows, c.rows) << c.what;
  }
}

TEST(RenderText, ARuleAfterADoubleSizeLineResetsTheSizeAndIsFullWidth) {
  const std::vector<Line> lines = {{.Text = "X", .Bold = true, .Size = Size::Double}, {.Rule = '-'}};
  // The size must go back to normal before the dashes, or 48 of them would need twice the paper's
  // width.
  EXPECT_EQ(readable(renderText(lines, k80)), "[ESC @][ESC t 13][ESC E 1][GS ! 11]X\n[ESC E 0][GS ! 00]" +
                                                  std::string(48, '-') + "\n[ESC d 3]");
}

}  // namespace
}  // namespace hub::printing
