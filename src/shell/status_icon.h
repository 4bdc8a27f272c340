// The tray's image: a filled disc of one colour on a transparent 16 x 16 square, as the whole
// bytes of an ICO file (one 32-bit image whose alpha channel alone gives the transparency).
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

struct IconColour {
  uint8_t r, g, b;
};
// Red 204,0,0; orange 238,127,0; green 0,170,0.
IconColour trayIconColour(TrayColour colour);

// The image of each tray colour, built once on first use (from any thread) and kept for the
// life of the process.
const std::vector<uint8_t>& trayIcon(TrayColour colour);

}  // namespace torvak
