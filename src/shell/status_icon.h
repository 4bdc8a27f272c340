// The tray's image: a filled disc of one colour on a transparent 16 x 16 square, as the whole
// bytes of an ICO file (one 32-bit image whose alpha channel alone gives the transparency). At a
// display scale above 100 % the notification area shows bigger icons; the same disc is then
// drawn at their size, since a 16-pixel disc stretched to it is blurred or jagged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "shell/tray_status.h"

namespace torvak {

inline constexpr int kStatusIconSize = 16;
inline constexpr std::size_t kStatusIconFileSize = 1150;

// A new ICO file of kStatusIconFileSize bytes; the same colour always gives the same bytes.
std::vector<uint8_t> createIcon(uint8_t r, uint8_t g, uint8_t b);

// The same disc on a transparent square of `size` pixels (1 to 256): centred, its radius 7/16
// of the side, the edge counted as inside. At 16 these are createIcon's bytes.
std::vector<uint8_t> createIcon(uint8_t r, uint8_t g, uint8_t b, int size);

// The image for a notification area that shows icons of `size` pixels: one of createIcon's
// 16 x 16 discs is drawn again at that size; any other ICO file comes back as it is.
std::vector<uint8_t> statusIconAtSize(const std::vector<uint8_t>& icoFile, int size);

struct IconColour {
  uint8_t r, g, b;
};
// Red 204,0,0; orange 238,127,0; green 0,170,0.
IconColour trayIconColour(TrayColour colour);

// The image of each tray colour, built once on first use (from any thread) and kept for the
// life of the process.
const std::vector<uint8_t>& trayIcon(TrayColour colour);

}  // namespace torvak
