#include "shell/status_icon.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "test_support.h"

namespace torvak {
namespace {

using Bytes = std::vector<uint8_t>;

// The pixel at column x of row y counted from the top: blue, green, red, alpha.
std::array<uint8_t, 4> pixel(const Bytes& icon, int x, int y) {
  std::size_t at = 62 + static_cast<std::size_t>(((15 - y) * 16 + x) * 4);
  return {icon.at(at), icon.at(at + 1), icon.at(at + 2), icon.at(at + 3)};
}

TEST(StatusIcon, HeadersDescribeOne16By16ImageOf32Bits) {
  const Bytes headers = {
      0,  0,  1, 0, 1,  0,                                      // an icon file of one image
      16, 16, 0, 0, 1,  0, 32, 0, 0x68, 4, 0, 0, 22, 0, 0,  0,  // 32 bits, 1128 bytes at 22
      40, 0,  0, 0, 16, 0, 0,  0, 32,   0, 0, 0, 1,  0, 32, 0,  // 16 x (16 + 16), 32 bits
      0,  0,  0, 0, 0,  4, 0,  0,                               // BI_RGB, 1024 bytes
      0,  0,  0, 0, 0,  0, 0,  0, 0,    0, 0, 0, 0,  0, 0,  0,  // resolutions, colour counts
  };
  for (IconColour c : {IconColour{204, 0, 0}, IconColour{0, 0, 0}, IconColour{255, 255, 255}}) {
    Bytes icon = createIcon(c.r, c.g, c.b);
    ASSERT_EQ(icon.size(), kStatusIconFileSize);
    EXPECT_EQ(Bytes(icon.begin(), icon.begin() + 62), headers);
    EXPECT_EQ(Bytes(icon.begin() + 1086, icon.end()), Bytes(64, 0)) << "an empty mask";
  }
}

// Row by row from the top: how many pixels the disc covers, centred.
TEST(StatusIcon, TheDiscHasRadiusSevenAroundTheMiddle) {
  const int widths[16] = {0, 6, 8, 10, 12, 14, 14, 14, 14, 14, 14, 12, 10, 8, 6, 0};
  Bytes icon = createIcon(238, 127, 0);
  const std::array<uint8_t, 4> inside = {0, 127, 238, 255}, outside = {0, 0, 0, 0};
  int covered = 0;
  for (int y = 0; y < 16; ++y) {
    int first = (16 - widths[y]) / 2;
    for (int x = 0; x < 16; ++x) {
      bool in = x >= first && x < first + widths[y];
      EXPECT_EQ(pixel(icon, x, y), in ? inside : outside) << "x " << x << ", y " << y;
      covered += in;
    }
  }
  EXPECT_EQ(covered, 156);
}

TEST(StatusIcon, KnownBytes) {
  Bytes red = createIcon(204, 0, 0);
  EXPECT_EQ(Bytes(red.begin() + 62, red.begin() + 66), Bytes({0, 0, 0, 0})) << "bottom-left";
  EXPECT_EQ(Bytes(red.begin() + 142, red.begin() + 146), Bytes({0, 0, 0, 0})) << "(4, 14)";
  EXPECT_EQ(Bytes(red.begin() + 146, red.begin() + 150), Bytes({0, 0, 204, 255})) << "(5, 14)";
  EXPECT_EQ(Bytes(red.begin() + 602, red.begin() + 606), Bytes({0, 0, 204, 255})) << "(7, 7)";
  EXPECT_EQ(Bytes(red.begin() + 542, red.begin() + 546), Bytes({0, 0, 204, 255})) << "(8, 8)";
}

// Black must not be taken for transparent: only alpha tells the disc from its surroundings.
TEST(StatusIcon, BlackIsAnOpaqueDisc) {
  Bytes black = createIcon(0, 0, 0);
  Bytes white = createIcon(255, 255, 255);
  int opaque = 0;
  for (std::size_t at = 62; at < 1086; at += 4) {
    EXPECT_EQ(black[at] | black[at + 1] | black[at + 2], 0);
    EXPECT_TRUE(black[at + 3] == 0 || black[at + 3] == 255);
    EXPECT_EQ(black[at + 3], white[at + 3]) << "the same shape";
    opaque += black[at + 3] == 255;
  }
  EXPECT_EQ(opaque, 156);
}

TEST(StatusIcon, TrayImagesAreBuiltOnceInTheirColours) {
  struct Case {
    TrayColour colour;
    Bytes expected;
  };
  const Case cases[] = {
      {TrayColour::Red, createIcon(204, 0, 0)},
      {TrayColour::Orange, createIcon(238, 127, 0)},
      {TrayColour::Green, createIcon(0, 170, 0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trayIcon(c.colour), c.expected);
    EXPECT_EQ(&trayIcon(c.colour), &trayIcon(c.colour)) << "the same bytes each time";
  }
}

// The program's icon in Explorer is the green tray disc; tools/gen_app_icon.py writes the file.
TEST(StatusIcon, TheProgramIconIsTheGreenDisc) {
  std::optional<std::string> file = testing::readFile(TORVAK_APP_ICON);
  ASSERT_TRUE(file) << TORVAK_APP_ICON;
  EXPECT_EQ(Bytes(file->begin(), file->end()), createIcon(0, 170, 0))
      << "run tools/gen_app_icon.py, or mend createIcon";
}

}  // namespace
}  // namespace torvak
