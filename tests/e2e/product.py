"""What the user sees: the agent's texts, byte for byte."""

from agents import Box

APP_NAME = "TORVAK Agent"
ERROR_TITLE = "TORVAK Agent - Chyba"

VERSION_LINE = "TORVAK Agent v1.5.0\n".encode()
HELP_TEXT = VERSION_LINE + (
    "\nPoužití:\n"
    "  torvak-agent                  Spustí agenta\n"
    "  torvak-agent <api_key>        Přidá API klíč a spustí agenta\n"
    "  torvak-agent --add <api_key>  Přidá API klíč a spustí agenta\n"
    "  torvak-agent --version        Zobrazí verzi\n"
    "  torvak-agent --help           Zobrazí tuto nápovědu\n"
    "\nFunkce:\n"
    "  - Podporuje více účetních jednotek (více API klíčů)\n"
    "  - Kliknutím na ikonu v system tray můžete přidat další API klíče\n"
    "  - API klíč získáte v TORVAK aplikaci: Nastavení → TORVAK Agent\n\n"
).encode()
USAGE_LINE = "Chybí API klíč. Použití: torvak-agent --add tv_xxxxx\n".encode()

KEY_ADDED = Box(APP_NAME, "API klíč byl přidán.")
KEY_ALREADY_ADDED = Box(APP_NAME, "Tento API klíč je již přidán.")
KEY_INVALID = Box(ERROR_TITLE, "Neplatný API klíč.\n\nAPI klíč musí začínat 'tv_'")
ALREADY_RUNNING = Box(
    APP_NAME, "TORVAK Agent již běží.\n\nNajdete ho v system tray (ikona u hodin vpravo dole)."
)
SAVE_FAILED_PREFIX = "Chyba při ukládání konfigurace: "
