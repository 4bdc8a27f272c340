#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "common/unique_handle.h"
#include "shell/status_icon.h"

namespace torvak {
namespace {

struct IconTraits {
  using Type = HICON;
  static Type invalid() { return nullptr; }
  static void close(Type icon) { DestroyIcon(icon); }
};
struct GdiObjectTraits {
  using Type = HGDIOBJ;
  static Type invalid() { return nullptr; }
  static void close(Type object) { DeleteObject(object); }
};
struct MemoryDcTraits {
  using Type = HDC;
  static Type invalid() { return nullptr; }
  static void close(Type dc) { DeleteDC(dc); }
};
using UniqueIcon = UniqueHandle<IconTraits>;
using UniqueGdiObject = UniqueHandle<GdiObjectTraits>;
using UniqueMemoryDc = UniqueHandle<MemoryDcTraits>;

using Pixel = std::array<uint8_t, 4>;  // blue, green, red, alpha

// What Windows makes of the bytes of an ICO file: it finds the image that suits 16 x 16 in the
// directory (for a file of one image the "id" it gives is that image's offset) and builds an icon
// from that image.
UniqueIcon iconFromFile(const std::vector<uint8_t>& file) {
  BYTE* bytes = const_cast<BYTE*>(file.data());
  int offset = LookupIconIdFromDirectoryEx(bytes, TRUE, 16, 16, LR_DEFAULTCOLOR);
  EXPECT_EQ(offset, 22);
  if (offset <= 0 || static_cast<std::size_t>(offset) >= file.size()) return UniqueIcon();
  return UniqueIcon(CreateIconFromResourceEx(bytes + offset,
                                             static_cast<DWORD>(file.size() - offset), TRUE,
                                             0x00030000, 16, 16, LR_DEFAULTCOLOR));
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

// The icon drawn over an opaque background, as the taskbar composes it.
std::array<Pixel, 256> drawnOver(HICON icon, Pixel background) {
  std::array<Pixel, 256> pixels{};
  UniqueMemoryDc dc(CreateCompatibleDC(nullptr));
  BITMAPINFO format = topDown32(16, 16);
  void* bits = nullptr;
  UniqueGdiObject canvas(CreateDIBSection(dc.get(), &format, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!canvas || bits == nullptr) {
    ADD_FAILURE() << "CreateDIBSection failed";
    return pixels;
  }
  auto* canvasPixels = static_cast<Pixel*>(bits);
  for (int i = 0; i < 256; ++i) canvasPixels[i] = background;
  HGDIOBJ old = SelectObject(dc.get(), canvas.get());
  EXPECT_TRUE(DrawIconEx(dc.get(), 0, 0, icon, 16, 16, 0, nullptr, DI_NORMAL));
  GdiFlush();
  std::memcpy(pixels.data(), bits, sizeof pixels);
  SelectObject(dc.get(), old);
  return pixels;
}

Pixel at(const std::array<Pixel, 256>& pixels, int x, int y) {
  return pixels[y * 16 + x];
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
    std::array<Pixel, 256> drawn = drawnOver(icon.get(), white);
    const Pixel disc = {c.b, c.g, c.r};
    for (auto [x, y] : {std::pair{7, 7}, {8, 8}, {5, 14}, {1, 7}, {14, 10}, {10, 1}}) {
      Pixel seen = at(drawn, x, y);
      EXPECT_EQ((Pixel{seen[0], seen[1], seen[2]}), disc) << "(" << x << ", " << y << ")";
    }
    for (auto [x, y] : {std::pair{0, 0}, {4, 14}, {15, 15}, {0, 7}, {7, 0}, {11, 1}}) {
      Pixel seen = at(drawn, x, y);
      EXPECT_EQ((Pixel{seen[0], seen[1], seen[2]}), (Pixel{255, 255, 255}))
          << "(" << x << ", " << y << ") shows the background";
    }
  }
}

}  // namespace
}  // namespace torvak
