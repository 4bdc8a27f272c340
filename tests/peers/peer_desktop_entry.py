"""GLib as an independent reader of the agent's autostart entry: a command that, given the path
of a desktop entry, prints what a GLib-based session would take from it, NUL-separated: Type,
Name, then the program's arguments as GLib splits the Exec line. Absent without GLib's Python
bindings."""
import sys

READER = r'''
import re
import sys
from gi.repository import GLib

entry = GLib.KeyFile()
entry.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)
group = "Desktop Entry"
exec_line = entry.get_string(group, "Exec")


# Field codes are expanded before the line is split, as GLib's launcher does; a program
# started at log-on gets no files, so %% (a literal %) is the only one allowed here.
def field_code(match):
    if match.group(1) != "%":
        raise SystemExit("unexpected field code " + match.group(0))
    return "%"


ok, argv = GLib.shell_parse_argv(re.sub(r"%(.)", field_code, exec_line, flags=re.DOTALL))
fields = [entry.get_string(group, "Type"), entry.get_string(group, "Name")] + argv
sys.stdout.buffer.write(b"\0".join(field.encode("utf-8") for field in fields))
'''


async def start(ctx):
    try:
        from gi.repository import GLib  # noqa: F401
    except ImportError:
        return {}
    script = ctx.dir / "desktop_entry_reader.py"
    script.write_text(READER)
    return {"TORVAK_PEER_DESKTOP_ENTRY_READER": f"{sys.executable} {script}"}
