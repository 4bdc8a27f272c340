"""The Windows agent on a display scaled to 100, 150 and 200 %: the key-entry window laid out
and lettered for the scale, with the whole prompt readable, and a tray disc drawn pixel for
pixel at the size the notification area shows.

Wine takes the scale from the registry's LogPixels when a program starts. The prefix is shared
by every test, so the value is set before the agent starts and put back after the test."""

import subprocess

import pytest

from agents import eventually
from product import FIRST_KEY_ADDED_AUTO_START, KEY_ENTRY_PROMPT
from screen import GREEN
from simulators import Simulators

KEY = "tv_alpha00001"  # known to the service simulator

DESKTOP_KEY = r"HKCU\Control Panel\Desktop"
SMALL_ICON = {96: 16, 144: 24, 192: 32}  # Windows' small-icon size at each scale

# At 100 %, in the window's client coordinates; "box" is the whole window, centred.
LAYOUT = {
    "box": (400, 180),
    0: (20, 20, 360, 40),  # the prompt
    1001: (20, 70, 355, 25),  # the edit field
    1002: (195, 110, 85, 28),  # OK
    1003: (290, 110, 85, 28),  # Zrušit
}


def scaled(pixels, dpi):
    """As Windows' MulDiv rounds: halves away from zero."""
    return (pixels * dpi + 48) // 96


def reg(env, tmp_path, *args):
    """`wine reg` with its output in a file (a first Wine call starts services that would
    inherit a pipe); (exit code, output)."""
    out = tmp_path / "reg.txt"
    with open(out, "wb") as file:
        code = subprocess.run(["wine", "reg", *args], env=env, stdin=subprocess.DEVNULL,
                              stdout=file, stderr=subprocess.STDOUT, timeout=120).returncode
    return code, out.read_text("utf-8", "replace")


def logpixels(env, tmp_path):
    """The user's LogPixels value, or None when there is none."""
    code, out = reg(env, tmp_path, "query", DESKTOP_KEY, "/v", "LogPixels")
    if code != 0:
        return None
    return int(next(line for line in out.splitlines() if "LogPixels" in line).split()[-1], 16)


def set_logpixels(env, tmp_path, dpi):
    if dpi is None:
        code, out = reg(env, tmp_path, "delete", DESKTOP_KEY, "/v", "LogPixels", "/f")
    else:
        code, out = reg(env, tmp_path, "add", DESKTOP_KEY, "/v", "LogPixels", "/t", "REG_DWORD",
                        "/d", str(dpi), "/f")
    assert code == 0, out


@pytest.fixture
def display_scale(request, windows_agent, tmp_path):
    """The scale (dots per inch) of every Windows program started during the test."""
    env = windows_agent.env
    before = logpixels(env, tmp_path)
    set_logpixels(env, tmp_path, request.param)
    try:
        yield request.param
    finally:
        windows_agent.kill_all()
        set_logpixels(env, tmp_path, before)


@pytest.fixture
def sims():
    made = Simulators({KEY: (101, "Účetní kancelář Alfa")})
    yield made
    made.close()


@pytest.mark.parametrize("display_scale", [96, 144, 192], indirect=True)
def test_the_whole_prompt_is_readable_and_the_disc_sharp_at_any_scale(windows_agent, sims, screen,
                                                                     display_scale):
    agent, dpi = windows_agent, display_scale
    agent.write_settings({"serverUrl": sims.service_url, "units": []})  # no unit: it asks
    running = agent.start()

    shown = running.answer_key_entry("none")
    screen.save(f"key-entry-at-{dpi}-dpi")
    assert (shown["dpi"], shown["prompt"]) == (dpi, KEY_ENTRY_PROMPT)
    assert_laid_out_for(shown, dpi)
    # Measured in the stock GUI font, which Windows makes at the system's scale: the font the
    # window must give its controls here.
    prompt = controls_of(shown)[0]["box"]
    assert shown["promptText"][0] <= prompt[2] and shown["promptText"][1] <= prompt[3], shown
    assert_both_lines_show(screen, shown)

    # Typed and confirmed with a click on OK, where the window now has it.
    running.answer_key_entry("ok", KEY)
    eventually(lambda: running.boxes() == [FIRST_KEY_ADDED_AUTO_START], "the success box")
    screen.wait_for_disc(GREEN, f"green disc at {dpi} dpi", side=SMALL_ICON[dpi])


def controls_of(shown):
    return {control["id"]: control for control in shown["controls"]}


def assert_laid_out_for(shown, dpi):
    """Every size and place of the layout at 100 % times the scale, the window centred on the
    screen, and each control inside the window's client area."""
    width, height = (scaled(size, dpi) for size in LAYOUT["box"])
    screen_width, screen_height = shown["screen"]
    assert shown["box"] == [(screen_width - width) // 2, (screen_height - height) // 2, width,
                            height], shown
    client_width, client_height = shown["client"][2:]
    controls = controls_of(shown)
    assert sorted(controls) == [0, 1001, 1002, 1003]
    for id, control in controls.items():
        x, y, w, h = control["box"]
        assert control["box"] == [scaled(value, dpi) for value in LAYOUT[id]], control
        assert x >= 0 and y >= 0 and x + w <= client_width and y + h <= client_height, (
            control, shown["client"])


def assert_both_lines_show(screen, shown):
    """The prompt's two lines of text (with a blank one between) as the screen shows them: two
    bands of dark pixels in the prompt's box, as tall as each other, the second ending above the
    box's bottom edge. A control too low for its font cuts the second line or hides it."""
    left, top = shown["client"][:2]
    x, y, w, h = controls_of(shown)[0]["box"]
    width, _height, pixels = screen.pixels()
    inked = []
    for row in range(top + y, top + y + h):
        line = pixels[(row * width + left + x) * 3:(row * width + left + x + w) * 3]
        inked.append(min(line) < 96)
    bands = ink_bands(inked)
    assert len(bands) == 2, f"text rows of the prompt: {bands} in {h} rows"
    (first_top, first_end), (second_top, second_end) = bands
    assert abs((second_end - second_top) - (first_end - first_top)) <= 1, bands
    assert second_end < h, f"the second line runs into the box's edge: {bands} in {h} rows"


def ink_bands(inked):
    """(first, end) of each run of true rows."""
    bands, start = [], None
    for row, dark in enumerate([*inked, False]):
        if dark and start is None:
            start = row
        elif not dark and start is not None:
            bands.append((start, row))
            start = None
    return bands
