#!/usr/bin/env python3
"""Writes src/app/torvak-agent.ico, the program's icon in Explorer: the tray's green disc, a
16 x 16 32-bit image whose alpha channel gives the transparency. Run it again only if the
image must change; a unit test checks that the file equals the agent's own green tray image."""
import pathlib
import struct

OUT = pathlib.Path(__file__).resolve().parent.parent / "src" / "app" / "torvak-agent.ico"
SIZE = 16
GREEN = (0, 170, 0)


def pixels(red, green, blue):
    # Bitmap rows run bottom-up; the centre lies between the four middle pixels, radius 7.
    for y in reversed(range(SIZE)):
        for x in range(SIZE):
            inside = (x - 7.5) ** 2 + (y - 7.5) ** 2 <= 49
            yield bytes([blue, green, red, 255]) if inside else bytes(4)


def icon(red, green, blue):
    colour = b"".join(pixels(red, green, blue))
    mask = bytes(SIZE * 4)  # one bit a pixel, rows padded to 32 bits; all clear
    bitmap_header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, len(colour), 0, 0,
                                0, 0)
    image = bitmap_header + colour + mask
    directory = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32,
                                                           len(image), 6 + 16)
    return directory + image


def main():
    OUT.write_bytes(icon(*GREEN))


if __name__ == "__main__":
    main()
