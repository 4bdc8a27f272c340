#include "shell/status_icon.h"

#include <algorithm>
#include <array>

namespace torvak {

namespace {

constexpr uint32_t kHeadersSize = 6 + 16;   // ICONDIR and its one ICONDIRENTRY
constexpr uint32_t kBitmapHeaderSize = 40;  // BITMAPINFOHEADER
constexpr int kLargestSize = 256;           // what an ICO directory entry can say

// The sizes of one square image of `side` pixels.
struct ImageSizes {
  uint32_t side;
  uint32_t colour;  // 4 bytes a pixel
  uint32_t mask;    // 1 bit a pixel, rows padded to 32 bits
  uint32_t image;   // bitmap header, colour and mask
};

constexpr ImageSizes imageSizes(int side) {
  auto s = static_cast<uint32_t>(side);
  uint32_t colour = s * s * 4;
  uint32_t mask = (s + 31) / 32 * 4 * s;
  return {s, colour, mask, kBitmapHeaderSize + colour + mask};
}
static_assert(kHeadersSize + imageSizes(kStatusIconSize).image == kStatusIconFileSize);

void put16(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// The file's header (reserved, type 1 = icon, one image) and the image's directory entry: its
// size (0 stands for 256), no palette, one plane of 32 bits, and where its bytes lie.
void putDirectory(std::vector<uint8_t>& out, const ImageSizes& sizes) {
  for (uint32_t value : {0, 1, 1}) put16(out, value);
  auto side = static_cast<uint8_t>(sizes.side);
  out.insert(out.end(), {side, side, 0, 0});
  put16(out, 1);
  put16(out, 32);
  put32(out, sizes.image);
  put32(out, kHeadersSize);
}

// BITMAPINFOHEADER: its height counts the colour image and the mask; uncompressed (BI_RGB); no
// resolution or colour counts.
void putBitmapHeader(std::vector<uint8_t>& out, const ImageSizes& sizes) {
  for (uint32_t value : {kBitmapHeaderSize, sizes.side, sizes.side * 2}) put32(out, value);
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);
  put32(out, sizes.colour);
  for (int unused = 0; unused < 4; ++unused) put32(out, 0);
}

// Centre in the middle of the square, radius 7/16 of its side (7 at 16), the edge inside. dx and
// dy are twice the distance of the pixel's centre from the middle, so that the test is exact in
// integers: (dx / 2)^2 + (dy / 2)^2 <= (7 side / 16)^2, times 256.
bool insideDisc(int x, int y, int side) {
  long dx = 2L * x + 1 - side;
  long dy = 2L * y + 1 - side;
  return 64 * (dx * dx + dy * dy) <= 49L * side * side;
}

}  // namespace

std::vector<uint8_t> createIcon(uint8_t r, uint8_t g, uint8_t b) {
  return createIcon(r, g, b, kStatusIconSize);
}

std::vector<uint8_t> createIcon(uint8_t r, uint8_t g, uint8_t b, int size) {
  size = std::clamp(size, 1, kLargestSize);
  const ImageSizes sizes = imageSizes(size);
  std::vector<uint8_t> icon;
  icon.reserve(kHeadersSize + sizes.image);
  putDirectory(icon, sizes);
  putBitmapHeader(icon, sizes);
  // Bitmap rows run bottom-up; each pixel is blue, green, red, alpha.
  for (int y = size - 1; y >= 0; --y) {
    for (int x = 0; x < size; ++x) {
      if (insideDisc(x, y, size)) {
        icon.insert(icon.end(), {b, g, r, 255});
      } else {
        icon.insert(icon.end(), {0, 0, 0, 0});
      }
    }
  }
  icon.insert(icon.end(), sizes.mask, 0);  // an empty mask: alpha alone decides
  return icon;
}

// One of our discs is known by its centre's colour: drawn in that colour it must give the very
// same bytes.
std::vector<uint8_t> statusIconAtSize(const std::vector<uint8_t>& icoFile, int size) {
  if (icoFile.size() != kStatusIconFileSize || size == kStatusIconSize) return icoFile;
  constexpr std::size_t kCentre = 62 + ((15 - 7) * 16 + 7) * 4;  // pixel (7, 7)
  uint8_t b = icoFile[kCentre], g = icoFile[kCentre + 1], r = icoFile[kCentre + 2];
  if (createIcon(r, g, b) != icoFile) return icoFile;
  return createIcon(r, g, b, size);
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
