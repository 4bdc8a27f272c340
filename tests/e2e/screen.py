"""The X display as a user sees it: screenshots (ImageMagick's `import`), the tray icon found by
its colour, and real pointer clicks (xdotool). A Wine virtual desktop sits at the X root's
origin, so Windows screen coordinates and X coordinates are the same."""

import contextlib
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from agents import ROOT, UIDRIVER, eventually

ARTEFACTS = ROOT / "build" / "e2e-artefacts"  # screenshots, kept out of git

RED = (204, 0, 0)
ORANGE = (238, 127, 0)
GREEN = (0, 170, 0)


def disc_shape(side=16):
    """The pixels of the status icon's disc in an icon of `side` pixels (16 at 100 %, the small
    icon's size at other scales), counted from the disc's top-left corner: radius 7/16 of the
    side around the middle, the edge inside. At 16 it covers 156 pixels, 14 wide and high."""
    inside = {(x, y) for y in range(side) for x in range(side)
              if 64 * ((2 * x + 1 - side) ** 2 + (2 * y + 1 - side) ** 2) <= 49 * side * side}
    left, top = min(x for x, _ in inside), min(y for _, y in inside)
    return {(x - left, y - top) for x, y in inside}


# The tray menu's items as Down presses from no highlight, with no unit configured: every item but
# the separators counts. Each unit has a submenu below the status line, which moves the items
# below it down by one (below_units).
MENU_FIRST_UNIT = 3
MENU_LOGS, MENU_NOTIFY, MENU_ADD_KEY, MENU_AUTO_START, MENU_QUIT = 3, 4, 5, 6, 7
# A unit's submenu, as Down presses from its first item, which opening it highlights.
UNIT_PAUSE, UNIT_REMOVE = 3, 4


def below_units(item, units):
    """The place of a menu item below the submenus of `units` units."""
    return item + units


@contextlib.contextmanager
def x_display():
    """The caller's display, else an Xvfb of our own for the scope."""
    if os.environ.get("DISPLAY"):
        yield os.environ["DISPLAY"]
        return
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
        pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as announced:
        number = announced.readline().strip()
    try:
        assert number, "Xvfb did not start"
        yield f":{number}"
    finally:
        server.terminate()
        server.wait()


def require_tools():
    missing = [tool for tool in ("import", "xdotool") if not shutil.which(tool)]
    if missing:
        pytest.skip(f"not installed: {', '.join(missing)} (./dev setup)")


class Screen:
    def __init__(self, display, artefacts: Path):
        self.display = display
        self.artefacts = artefacts
        self.artefacts.mkdir(parents=True, exist_ok=True)

    def _run(self, *command):
        return subprocess.run(command, env={**os.environ, "DISPLAY": self.display},
                              check=True, capture_output=True, timeout=30).stdout

    def pixels(self):
        """(width, height, RGB bytes) of the whole screen."""
        data = self._run("import", "-window", "root", "-depth", "8", "ppm:-")
        magic, size, _maximum, pixels = data.split(b"\n", 3)
        assert magic == b"P6", magic
        width, height = map(int, size.split())
        return width, height, pixels

    def save(self, name):
        self._run("import", "-window", "root", str(self.artefacts / f"{name}.png"))

    def disc(self, colour, side=16):
        """The centre of the pixels of exactly this colour when they form the disc of an icon of
        `side` pixels, drawn pixel for pixel: a stretched or blurred one is not found."""
        width, height, pixels = self.pixels()
        wanted = bytes(colour)
        found = set()
        for y in range(height):
            row = pixels[y * width * 3:(y + 1) * width * 3]
            at = row.find(wanted)
            while at != -1:
                if at % 3 == 0:
                    found.add((at // 3, y))
                at = row.find(wanted, at + 1)
        if not found:
            return None
        xs, ys = [x for x, _ in found], [y for _, y in found]
        if {(x - min(xs), y - min(ys)) for x, y in found} != disc_shape(side):
            return None
        return (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2

    def wait_for_disc(self, colour, what, timeout=60, side=16):
        try:
            return eventually(lambda: self.disc(colour, side), what, timeout)
        finally:
            self.save(what.replace(" ", "-"))

    def click(self, x, y, button=3):
        self._run("xdotool", "mousemove", str(x), str(y), "click", str(button))


def choose_in_tray_menu(agent, screen, icon, downs):
    """Opens the tray menu with a right click on the icon and picks an item with the keys."""
    press_in_tray_menu(agent, screen, icon, f"down*{downs},enter")


def choose_in_unit_menu(agent, screen, icon, unit, downs):
    """Opens the submenu of the unit at `unit` (0 for the first) and picks an item in it."""
    moves = f",down*{downs}" if downs else ""
    press_in_tray_menu(agent, screen, icon, f"down*{MENU_FIRST_UNIT + unit},right{moves},enter")


def press_in_tray_menu(agent, screen, icon, keys):
    """Opens the tray menu with a right click on the icon and presses the keys (uidriver menu
    --keys)."""
    screen.click(*icon)
    subprocess.run(["wine", str(UIDRIVER), "menu", "--keys", keys, "--timeout", "20"],
                   env=agent.env, check=True, stdin=subprocess.DEVNULL, timeout=60)
