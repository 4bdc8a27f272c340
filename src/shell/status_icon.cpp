#include "shell/status_icon.h"

#include <array>

namespace torvak {

namespace {

constexpr uint32_t kHeadersSize = 6 + 16;   // ICONDIR and its one ICONDIRENTRY
constexpr uint32_t kBitmapHeaderSize = 40;  // BITMAPINFOHEADER
constexpr uint32_t kColourSize = kStatusIconSize * kStatusIconSize * 4;
constexpr uint32_t kMaskSize = kStatusIconSize * 4;  // 1 bit a pixel, rows padded to 32 bits
constexpr uint32_t kImageSize = kBitmapHeaderSize + kColourSize + kMaskSize;
static_assert(kHeadersSize + kImageSize == kStatusIconFileSize);

void put16(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// The file's header (reserved, type 1 = icon, one image) and the image's directory entry: its
// size, no palette, one plane of 32 bits, and where its bytes lie.
void putDirectory(std::vector<uint8_t>& out) {
  for (uint32_t value : {0, 1, 1}) put16(out, value);
  out.insert(out.end(), {kStatusIconSize, kStatusIconSize, 0, 0});
  put16(out, 1);
  put16(out, 32);
  put32(out, kImageSize);
  put32(out, kHeadersSize);
}

// BITMAPINFOHEADER: its height counts the colour image and the mask; uncompressed (BI_RGB); no
// resolution or colour counts.
void putBitmapHeader(std::vector<uint8_t>& out) {
  for (uint32_t value : {kBitmapHeaderSize, uint32_t{kStatusIconSize}, kStatusIconSize * 2u}) {
    put32(out, value);
  }
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);
  put32(out, kColourSize);
  for (int unused = 0; unused < 4; ++unused) put32(out, 0);
}

// Centre between the four middle pixels, radius 7; the edge counts as inside.
bool insideDisc(int x, int y) {
  double dx = x - 7.5;
  double dy = y - 7.5;
  return dx * dx + dy * dy <= 49.0;
}

}  // namespace

std::vector<uint8_t> createIcon(uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> icon;
  icon.reserve(kStatusIconFileSize);
  putDirectory(icon);
  putBitmapHeader(icon);
  // Bitmap rows run bottom-up; each pixel is blue, green, red, alpha.
  for (int y = kStatusIconSize - 1; y >= 0; --y) {
    for (int x = 0; x < kStatusIconSize; ++x) {
      if (insideDisc(x, y)) {
        icon.insert(icon.end(), {b, g, r, 255});
      } else {
        icon.insert(icon.end(), {0, 0, 0, 0});
      }
    }
  }
  icon.insert(icon.end(), kMaskSize, 0);  // an empty mask: alpha alone decides
  return icon;
}

IconColour trayIconColour(TrayColour colour) {
  switch (colour) {
    case TrayColour::Orange:
      return {238, 127, 0};
    case TrayColour::Green:
      return {0, 170, 0};
    case TrayColour::Red:
      break;
  }
  return {204, 0, 0};
}

const std::vector<uint8_t>& trayIcon(TrayColour colour) {
  static const std::array<std::vector<uint8_t>, 3> icons = [] {
    std::array<std::vector<uint8_t>, 3> built;
    for (TrayColour each : {TrayColour::Red, TrayColour::Orange, TrayColour::Green}) {
      IconColour rgb = trayIconColour(each);
      built[static_cast<std::size_t>(each)] = createIcon(rgb.r, rgb.g, rgb.b);
    }
    return built;
  }();
  return icons[static_cast<std::size_t>(colour)];
}

}  // namespace torvak
