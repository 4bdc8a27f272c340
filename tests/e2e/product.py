"""What the user sees: the agent's texts, byte for byte."""

from agents import KEY_ENTRY_TITLE, Box  # noqa: F401 (the window's title, for the tests)

APP_NAME = "TORVAK Agent"
ERROR_TITLE = "TORVAK Agent - Chyba"

VERSION_LINE = "TORVAK Agent v1.5.0\n".encode()
HELP_TEXT = VERSION_LINE + (
    "\nPoužití:\n"
    "  torvak-agent                  Spustí agenta\n"
    "  torvak-agent <api_key>        Přidá API klíč a spustí agenta\n"
    "  torvak-agent --add <api_key>  Přidá API klíč a spustí agenta\n"
    "  torvak-agent --diagnose       Ověří nastavení a spojení se službou\n"
    "  torvak-agent --status         Vypíše stav běžícího agenta a jeho jednotek\n"
    "                                (kód 0: vše připojeno, 1: některá jednotka ne,\n"
    "                                3: agent neběží)\n"
    "  torvak-agent --version        Zobrazí verzi\n"
    "  torvak-agent --help           Zobrazí tuto nápovědu\n"
    "\nSlužba Windows (běží i bez přihlášeného uživatele; příkazy chtějí práva správce):\n"
    "  torvak-agent --install-service    Nainstaluje (nebo upraví) a spustí službu\n"
    "  torvak-agent --uninstall-service  Zastaví a odebere službu\n"
    "  torvak-agent --start-service      Spustí službu\n"
    "  torvak-agent --stop-service       Zastaví službu a počká na její konec\n"
    "  torvak-agent --move-units-to-service\n"
    "                                    Předá službě účetní jednotky tohoto uživatele\n"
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

# The first start without units: the key-entry window and what follows each answer.
KEY_ENTRY_PROMPT = ("Vítejte! Pro připojení zadejte API klíč.\n\n"
                    "API klíč najdete v TORVAK: Nastavení → TORVAK Agent")
ADD_KEY_LATER = Box(APP_NAME, "Agent běží na pozadí.\n\nAPI klíč můžete přidat později:\n"
                              "Klikněte pravým tlačítkem na ikonu TORVAK\n"
                              "v system tray (u hodin vpravo dole).")
FIRST_KEY_INVALID = Box(ERROR_TITLE, "Neplatný API klíč.\n\nAPI klíč musí začínat 'tv_'\n\n"
                                     "Můžete ho přidat později přes ikonu v system tray.")
FIRST_KEY_ADDED = Box(APP_NAME, "API klíč byl přidán!\n\nAgent se připojuje k TORVAK.\n"
                                "Ikonu najdete v system tray (u hodin).")
FIRST_KEY_ADDED_AUTO_START = Box(
    APP_NAME, FIRST_KEY_ADDED.text + "\n\nAgent se bude spouštět automaticky při startu Windows.")
# From the tray's add-key item.
TRAY_KEY_ADDED = Box(APP_NAME, "API klíč byl přidán.\nAgent se připojuje...")
TRAY_KEY_INVALID = Box(ERROR_TITLE, "Neplatný API klíč.\n\nAPI klíč musí začínat 'tv_' a můžete "
                                    "ho získat v TORVAK aplikaci.")

# Follows the failure's own text when a document went to the mServer and no whole answer came.
MAYBE_IMPORTED = ("Doklad mohl být v POHODĚ přesto naimportován: zkontrolujte to v POHODĚ, než "
                  "ho pošlete znovu.")
