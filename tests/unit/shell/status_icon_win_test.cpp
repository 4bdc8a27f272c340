#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "common/unique_handle.h"
#include "common/win_handles.h"
#include "shell/status_icon.h"

namespace torvak {
namespace {

struct MemoryDcTraits {
  using Type = HDC;
  static Type invalid() { return nullptr; }
  static void close(Type dc) { DeleteDC(dc); }
};
using UniqueMemoryDc = UniqueHandle<MemoryDcTraits>;

using Pixel = std::array<uint8_t, 4>;  // blue, green, red, alpha

// What Windows makes of the bytes of an ICO file: it finds the image that suits side x side in
// the directory (for a file of one image the "id" it gives is that image's offset) and builds an
// icon of that size from that image.
UniqueIcon iconFromFile(const std::vector<uint8_t>& file, int side = 16) {
  BYTE* bytes = const_cast<BYTE*>(file.data());
  int offset = LookupIconIdFromDirectoryEx(bytes, TRUE, side, side, LR_DEFAULTCOLOR);
  EXPECT_EQ(offset, 22);
  if (offset <= 0 || static_cast<std::size_t>(offset) >= file.size()) return UniqueIcon();
  return UniqueIcon(CreateIconFromResourceEx(bytes + offset,
                                             static_cast<DWORD>(file.size() - offset), TRUE,
                                             0x00030000, side, side, LR_DEFAULTCOLOR));
}

BITMAPINFO topDown32(int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return info;
}

// The colour image of the icon as Windows keeps it, top row first.
std::array<Pixel, 256> colourImage(HICON icon) {
  std::array<Pixel, 256> pixels{};
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) {
    ADD_FAILURE() << "GetIconInfo failed";
    return pixels;
  }
  UniqueGdiObject colour(info.hbmColor), mask(info.hbmMask);
  EXPECT_TRUE(info.fIcon);
  BITMAP bitmap{};
  EXPECT_TRUE(colour && GetObjectW(colour.get(), sizeof bitmap, &bitmap));
  EXPECT_EQ(bitmap.bmWidth, 16);
  EXPECT_EQ(bitmap.bmHeight, 16);
  UniqueMemoryDc dc(CreateCompatibleDC(nullptr));
  BITMAPINFO format = topDown32(16, 16);
  EXPECT_EQ(GetDIBits(dc.get(), static_cast<HBITMAP>(colour.get()), 0, 16, pixels.data(), &format,
                      DIB_RGB_COLORS),
            16);
  return pixels;
}

// The icon drawn at side x side over an opaque background, as the taskbar composes it; top row
// first.
std::vector<Pixel> drawnOver(HICON icon, Pixel background, int side = 16) {
  std::vector<Pixel> pixels(static_cast<std::size_t>(side * side), background);
  UniqueMemoryDc dc(CreateCompatibleDC(nullptr));
  BITMAPINFO format = topDown32(side, side);
  void* bits = nullptr;
  UniqueGdiObject canvas(CreateDIBSection(dc.get(), &format, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!canvas || bits == nullptr) {
    ADD_FAILURE() << "CreateDIBSection failed";
    return pixels;
  }
  std::memcpy(bits, pixels.data(), pixels.size() * sizeof(Pixel));
  HGDIOBJ old = SelectObject(dc.get(), canvas.get());
  EXPECT_TRUE(DrawIconEx(dc.get(), 0, 0, icon, side, side, 0, nullptr, DI_NORMAL));
  GdiFlush();
  std::memcpy(pixels.data(), bits, pixels.size() * sizeof(Pixel));
  SelectObject(dc.get(), old);
  return pixels;
}

Pixel at(const std::array<Pixel, 256>& pixels, int x, int y) {
  return pixels[y * 16 + x];
}

Pixel at(const std::vector<Pixel>& pixels, int side, int x, int y) {
  return pixels[static_cast<std::size_t>(y * side + x)];
}

Pixel rgb(Pixel pixel) {
  return {pixel[0], pixel[1], pixel[2], 0};
}

TEST(StatusIconWin, WindowsBuildsA16By16IconFromTheBytes) {
  for (IconColour c : {IconColour{204, 0, 0}, IconColour{238, 127, 0}, IconColour{0, 170, 0},
                       IconColour{0, 0, 0}}) {
    SCOPED_TRACE(::testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b));
    UniqueIcon icon = iconFromFile(createIcon(c.r, c.g, c.b));
    ASSERT_TRUE(icon) << "CreateIconFromResourceEx refused the image: " << GetLastError();
    std::array<Pixel, 256> image = colourImage(icon.get());
    EXPECT_EQ(at(image, 7, 7), (Pixel{c.b, c.g, c.r, 255}));
    EXPECT_EQ(at(image, 0, 0)[3], 0) << "a transparent corner";

    const Pixel white = {255, 255, 255, 255};
    std::vector<Pixel> drawn = drawnOver(icon.get(), white);
    const Pixel disc = {c.b, c.g, c.r};
    for (auto [x, y] : {std::pair{7, 7}, {8, 8}, {5, 14}, {1, 7}, {14, 10}, {10, 1}}) {
      EXPECT_EQ(rgb(at(drawn, 16, x, y)), disc) << "(" << x << ", " << y << ")";
    }
    for (auto [x, y] : {std::pair{0, 0}, {4, 14}, {15, 15}, {0, 7}, {7, 0}, {11, 1}}) {
      EXPECT_EQ(rgb(at(drawn, 16, x, y)), (Pixel{255, 255, 255}))
          << "(" << x << ", " << y << ") shows the background";
    }
  }
}

// At 125, 150 and 200 % the notification area asks for 20, 24 and 32 pixels. The tray's disc,
// drawn again at that size, is sharp there: every pixel is the disc's colour or the background,
// none a blend of the two, and the disc is round (each row as wide as its mirror row).
TEST(StatusIconWin, AtTheTraySizeOfAScaledDisplayTheDiscIsSharp) {
  struct Case {
    int side;
    int covered;  // pixels of the disc
  };
  const Pixel white = {255, 255, 255}, green = {0, 170, 0};
  for (Case c : {Case{20, 248}, Case{24, 332}, Case{32, 616}}) {
    SCOPED_TRACE(c.side);
    UniqueIcon icon = iconFromFile(statusIconAtSize(createIcon(0, 170, 0), c.side), c.side);
    ASSERT_TRUE(icon) << "CreateIconFromResourceEx refused the image: " << GetLastError();
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon.get(), &info));
    UniqueGdiObject colour(info.hbmColor), mask(info.hbmMask);
    BITMAP bitmap{};
    ASSERT_TRUE(colour && GetObjectW(colour.get(), sizeof bitmap, &bitmap));
    EXPECT_EQ(bitmap.bmWidth, c.side);
    EXPECT_EQ(bitmap.bmHeight, c.side);

    std::vector<Pixel> drawn = drawnOver(icon.get(), {255, 255, 255, 255}, c.side);
    std::vector<int> widths(static_cast<std::size_t>(c.side));
    int covered = 0;
    for (int y = 0; y < c.side; ++y) {
      for (int x = 0; x < c.side; ++x) {
        Pixel seen = rgb(at(drawn, c.side, x, y));
        ASSERT_TRUE(seen == green || seen == white) << "(" << x << ", " << y << ") is a blend";
        widths[static_cast<std::size_t>(y)] += seen == green;
      }
      covered += widths[static_cast<std::size_t>(y)];
    }
    EXPECT_EQ(covered, c.covered);
    EXPECT_EQ(std::vector<int>(widths.rbegin(), widths.rend()), widths) << "round";
    EXPECT_EQ(rgb(at(drawn, c.side, 0, 0)), white) << "a transparent corner";
  }
}

}  // namespace
}  // namespace torvak
