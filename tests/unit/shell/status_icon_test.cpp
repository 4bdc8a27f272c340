#include "shell/status_icon.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "test_support.h"

namespace torvak {
namespace {

using Bytes = std::vector<uint8_t>;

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

// The pixel at column x of row y counted from the top, in an image of `side` pixels.
std::array<uint8_t, 4> pixel(const Bytes& icon, int side, int x, int y) {
  std::size_t at = 62 + static_cast<std::size_t>(((side - 1 - y) * side + x) * 4);
  return {icon.at(at), icon.at(at + 1), icon.at(at + 2), icon.at(at + 3)};
}

// Row by row from the top: how many pixels the disc covers, centred; each exactly the colour
// and opaque, everything else clear. Black must not be taken for transparent: only alpha tells
// the disc from its surroundings. At 150 % the tray shows 24 pixels: radius 10.5, the edge inside.
TEST(StatusIcon, TheDiscIsRoundAndOpaqueInItsColour) {
  struct Case {
    int side;
    IconColour colour;
    std::vector<int> widths;
  };
  const std::vector<int> sixteen = {0, 6, 8, 10, 12, 14, 14, 14, 14, 14, 14, 12, 10, 8, 6, 0};
  const Case cases[] = {
      {16, {238, 127, 0}, sixteen},
      {16, {0, 0, 0}, sixteen},
      {24, {204, 0, 0}, {0,  0,  8,  12, 14, 16, 18, 18, 20, 20, 20, 20,
                         20, 20, 20, 20, 18, 18, 16, 14, 12, 8,  0,  0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.side << " px, " << int(c.colour.r) << ","
                                      << int(c.colour.g) << "," << int(c.colour.b));
    Bytes icon = createIcon(c.colour.r, c.colour.g, c.colour.b, c.side);
    const std::array<uint8_t, 4> inside = {c.colour.b, c.colour.g, c.colour.r, 255}, outside{};
    for (int y = 0; y < c.side; ++y) {
      int first = (c.side - c.widths[static_cast<std::size_t>(y)]) / 2;
      for (int x = 0; x < c.side; ++x) {
        bool in = x >= first && x < first + c.widths[static_cast<std::size_t>(y)];
        EXPECT_EQ(pixel(icon, c.side, x, y), in ? inside : outside) << "x " << x << ", y " << y;
      }
    }
  }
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

// ---------------------------------------------------------------------------------------------
// At other sizes, for displays scaled above 100 %

uint32_t dwordAt(const Bytes& bytes, std::size_t at) {
  return uint32_t(bytes.at(at)) | uint32_t(bytes.at(at + 1)) << 8 |
         uint32_t(bytes.at(at + 2)) << 16 | uint32_t(bytes.at(at + 3)) << 24;
}

// The small-icon sizes of 125, 150, 200 and 300 %, and one that no scale asks for.
TEST(StatusIcon, OtherSizesDescribeTheirImageAndKeepTheCornersClear) {
  struct Case {
    int side;
    uint32_t maskRow;  // bytes: a bit a pixel, padded to 32 bits
    int covered;       // pixels of the disc
  };
  const Case cases[] = {{20, 4, 248}, {24, 4, 332}, {32, 4, 616}, {48, 8, 1396}, {33, 8, 665}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.side);
    Bytes icon = createIcon(0, 170, 0, c.side);
    const auto side = static_cast<uint32_t>(c.side);
    const uint32_t colour = side * side * 4, image = 40 + colour + c.maskRow * side;
    ASSERT_EQ(icon.size(), 22 + image);
    EXPECT_EQ(Bytes(icon.begin(), icon.begin() + 6), Bytes({0, 0, 1, 0, 1, 0}));
    EXPECT_EQ(Bytes(icon.begin() + 6, icon.begin() + 14),
              Bytes({uint8_t(side), uint8_t(side), 0, 0, 1, 0, 32, 0}));
    EXPECT_EQ(dwordAt(icon, 14), image);
    EXPECT_EQ(dwordAt(icon, 18), 22u);
    EXPECT_EQ(dwordAt(icon, 26), side);
    EXPECT_EQ(dwordAt(icon, 30), side * 2) << "colour image and mask";
    EXPECT_EQ(dwordAt(icon, 42), colour);
    EXPECT_EQ(Bytes(icon.end() - c.maskRow * side, icon.end()), Bytes(c.maskRow * side, 0));
    int covered = 0;
    for (int y = 0; y < c.side; ++y) {
      for (int x = 0; x < c.side; ++x) {
        std::array<uint8_t, 4> seen = pixel(icon, c.side, x, y);
        bool edge = x == 0 || y == 0 || x == c.side - 1 || y == c.side - 1;
        if (edge) {
          EXPECT_EQ(seen[3], 0) << "x " << x << ", y " << y;
        }
        EXPECT_TRUE(seen == (std::array<uint8_t, 4>{0, 170, 0, 255}) ||
                    seen == (std::array<uint8_t, 4>{}))
            << "x " << x << ", y " << y;
        covered += seen[3] == 255;
      }
    }
    EXPECT_EQ(covered, c.covered);
    EXPECT_EQ(pixel(icon, c.side, c.side / 2, c.side / 2)[3], 255) << "the middle";
  }
}

TEST(StatusIcon, SixteenPixelsAreTheOneSizeImage) {
  for (IconColour c : {IconColour{204, 0, 0}, IconColour{0, 0, 0}, IconColour{255, 255, 255}}) {
    EXPECT_EQ(createIcon(c.r, c.g, c.b, 16), createIcon(c.r, c.g, c.b));
  }
}

// The tray hands over createIcon's bytes; the notification area asks for its own size.
TEST(StatusIcon, OurDiscsAreDrawnAgainAtTheAskedSizeAndOtherImagesLeftAlone) {
  for (IconColour c : {trayIconColour(TrayColour::Red), trayIconColour(TrayColour::Orange),
                       trayIconColour(TrayColour::Green), IconColour{0, 0, 0}}) {
    SCOPED_TRACE(::testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b));
    Bytes disc = createIcon(c.r, c.g, c.b);
    EXPECT_EQ(statusIconAtSize(disc, 24), createIcon(c.r, c.g, c.b, 24));
    EXPECT_EQ(statusIconAtSize(disc, 32), createIcon(c.r, c.g, c.b, 32));
    EXPECT_EQ(statusIconAtSize(disc, 16), disc);
  }
  Bytes retouched = createIcon(0, 170, 0);
  retouched[62 + 3] = 255;  // an opaque black corner
  Bytes otherCentre = createIcon(0, 170, 0);
  otherCentre[542] = 1;  // (8, 8) a shade off the colour of (7, 7)
  const Bytes others[] = {
      {}, Bytes(kStatusIconFileSize, 0), retouched, otherCentre, createIcon(0, 170, 0, 20)};
  for (const Bytes& other : others) EXPECT_EQ(statusIconAtSize(other, 24), other);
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
