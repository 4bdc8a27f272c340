"""torvak-agent --diagnose, the self-test for support: against the service simulator over wss
(TLS with the tests' CA) while an agent runs, a TLS peer whose certificate names another host,
a refused port, an unknown host and settings that cannot be read. The service must see an
upgrade and a clean close, never an "auth"; the running agent keeps its guard and connection."""

import re
import socket
import sys

import pytest

from agents import ROOT, eventually, windows_path
from simulators import Simulators

sys.path.insert(0, str(ROOT / "tests" / "peers"))
from test_ca import TestCA  # noqa: E402

ALPHA = "tv_alpha00001"
BETA = "tv_beta000002"
UNITS = {ALPHA: (101, "Účetní kancelář Alfa")}
CONNECT_TIMEOUT = 60  # Wine's first start, on a loaded machine
TEST_CA_ISSUER = "CN=TORVAK Test CA, O=TORVAK tests"


@pytest.fixture(scope="module")
def test_ca(tmp_path_factory):
    return TestCA.create(tmp_path_factory.mktemp("diagnose"))


@pytest.fixture
def trusting_agent(agent, test_ca):
    """The agent, trusting the tests' CA as a system root."""
    agent.trust_ca(test_ca.ca_pem_path)
    yield agent
    agent.untrust_ca()


def tls_sims(test_ca, kind):
    return Simulators(UNITS, service_ssl=test_ca.server_context(kind))


def shown_path(agent, path):
    return windows_path(path) if agent.name == "windows" else str(path)


def header(agent, running, units):
    return [
        "TORVAK Agent v1.5.0 – diagnostika",
        "",
        "Soubor nastavení: " + shown_path(agent, agent.settings_file),
        "Soubor záznamů:   " + shown_path(agent, agent.journal_folder() / "logs" / "agent.log"),
        "Agent:            " + ("běží" if running else "neběží"),
        # The Windows service, which the Linux agent does not have
        *(["Služba Windows:   není nainstalována"] if agent.name == "windows" else []),
        *units,
    ]


def printed(outcome):
    """The printed lines, with times, dates and the TLS version (1.2 or 1.3, as the system
    offers) made stable."""
    text = outcome.stdout.decode()
    text = re.sub(r" za \d+ ms", " za N ms", text)
    text = re.sub(r"TLS: TLS 1\.[23] ", "TLS: TLS 1.x ", text)
    return re.sub(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC", "DATE", text).splitlines()


def connections_besides(sims, agents_own):
    """The service's other connections, each as (User-Agent, its events after the "connect"),
    once each has closed."""
    def others():
        return [c for c in sims.service.connections if c is not agents_own]
    eventually(lambda: all(c.closed.is_set() for c in others()), "the self-test's connection closed")
    return [(c.ws.request_headers.get("User-Agent"),
             [e[2:] for e in sims.service.events if e[1] == c.number][1:]) for c in others()]


def test_reachable_service_is_checked_without_disturbing_the_running_agent(trusting_agent,
                                                                            test_ca):
    agent = trusting_agent
    sims = tls_sims(test_ca, "good")
    try:
        url = f"wss://localhost:{sims.service.port}/api/agent/ws"
        agent.write_settings({"serverUrl": url, "units": [
            {"apiKey": ALPHA, "enabled": True}, {"apiKey": BETA, "enabled": False}]})
        running = agent.start()
        agent.wait_running(running)
        live = sims.wait_live(ALPHA, CONNECT_TIMEOUT)
        eventually(lambda: agent.settings()["units"][0].get("name"), "the unit's name saved")

        outcome = agent.run("--diagnose")

        assert (outcome.code, outcome.boxes) == (0, []), outcome.stdout.decode()
        assert printed(outcome) == header(agent, True, [
            "Účetní jednotky:  2",
            "  Účetní kancelář Alfa – tv_…0001 – zapnuta",
            "  (zatím bez názvu) – tv_…0002 – vypnuta",
        ]) + [
            "",
            "Adresa služby: " + url,
            "[OK]    Překlad názvu localhost za N ms: 127.0.0.1",
            f"[OK]    Spojení TCP s 127.0.0.1:{sims.service.port} za N ms",
            "[OK]    TLS: TLS 1.x za N ms",
            "        Certifikát:  CN=localhost",
            "        Vydavatel:   " + TEST_CA_ISSUER,
            "        Platný do:   DATE",
            "        Ověření:     v pořádku (důvěryhodný vydavatel, platí pro localhost)",
            "[OK]    WebSocket: přechod přijat za N ms, bez přihlášení jednotky",
            "        Uzavření:    služba potvrdila (1000)",
            "",
            "Výsledek: všechny kroky proběhly v pořádku.",
        ]
        assert ALPHA.encode() not in outcome.stdout and BETA.encode() not in outcome.stdout

        # The service saw the agent's own upgrade, and nothing but a close after it.
        assert connections_besides(sims, live) == [("TORVAK-Agent/1.5.0", [("closed", 1000)])]
        # The agent's connection and its guard are untouched.
        assert sims.service.live(ALPHA) is live and not live.closed.is_set()
        assert sims.authenticated_keys() == {ALPHA}
        assert running.is_running()
        agent.wait_running(running)
    finally:
        sims.close()


def test_certificate_for_another_host_is_shown_and_refused(trusting_agent, test_ca):
    agent = trusting_agent
    sims = tls_sims(test_ca, "wrong_host")
    try:
        url = f"wss://localhost:{sims.service.port}/api/agent/ws"
        agent.write_settings({"serverUrl": url, "units": []})

        outcome = agent.run("--diagnose")

        reason = "tls: certificate is not valid for host localhost"
        assert (outcome.code, outcome.boxes) == (1, []), outcome.stdout.decode()
        assert printed(outcome) == header(agent, False, ["Účetní jednotky:  žádné"]) + [
            "",
            "Adresa služby: " + url,
            "[OK]    Překlad názvu localhost za N ms: 127.0.0.1",
            f"[OK]    Spojení TCP s 127.0.0.1:{sims.service.port} za N ms",
            "[CHYBA] TLS: TLS 1.x za N ms",
            "        Certifikát:  CN=wrong-host.invalid",
            "        Vydavatel:   " + TEST_CA_ISSUER,
            "        Platný do:   DATE",
            "        Ověření:     selhalo: " + reason,
            "",
            "Výsledek: selhal krok „TLS“: " + reason,
        ]
        assert sims.service.connections == []  # nothing past TLS
    finally:
        sims.close()


@pytest.fixture
def refusing_port():
    """A port that refuses connections: bound, never listening."""
    with socket.socket() as bound:
        bound.bind(("127.0.0.1", 0))
        yield bound.getsockname()[1]


def test_refused_port_fails_the_tcp_step(agent, refusing_port):
    url = f"ws://127.0.0.1:{refusing_port}/api/agent/ws"
    agent.write_settings({"serverUrl": url, "units": [{"apiKey": ALPHA, "enabled": True}]})

    outcome = agent.run("--diagnose")

    refused = f"dial tcp 127.0.0.1:{refusing_port}: connect: connection refused"
    assert (outcome.code, outcome.boxes) == (1, [])
    assert printed(outcome) == header(agent, False, [
        "Účetní jednotky:  1", "  (zatím bez názvu) – tv_…0001 – zapnuta"]) + [
        "",
        "Adresa služby: " + url,
        "[OK]    Překlad názvu 127.0.0.1 za N ms: 127.0.0.1",
        "[CHYBA] Spojení TCP: " + refused,
        "",
        "Výsledek: selhal krok „Spojení TCP“: " + refused,
    ]


def test_unknown_host_fails_the_lookup(agent):
    """Also a first look on a machine where the agent never ran: it leaves no folder behind."""
    url = "wss://torvak-diagnose.invalid/api/agent/ws"
    agent.write_settings({"serverUrl": url, "units": []})
    assert not agent.journal_folder().exists()

    outcome = agent.run("--diagnose")

    unknown = "lookup torvak-diagnose.invalid: no such host"
    assert (outcome.code, outcome.boxes) == (1, [])
    assert printed(outcome) == header(agent, False, ["Účetní jednotky:  žádné"]) + [
        "",
        "Adresa služby: " + url,
        "[CHYBA] Překlad názvu: " + unknown,
        "",
        "Výsledek: selhal krok „Překlad názvu“: " + unknown,
    ]
    assert not agent.journal_folder().exists()


def test_damaged_settings_fail_first_and_stay_as_they_are(agent):
    agent.write_settings(b'{"serverUrl": "ws://127.0.0.1:1/api/agent/ws", "units": [')

    outcome = agent.run("--diagnose")

    assert (outcome.code, outcome.boxes) == (1, [])
    lines = printed(outcome)
    failure = lines[len(header(agent, False, []))].removeprefix("[CHYBA] Nastavení: ")
    assert failure.startswith("nastavení nelze přečíst: settings: "), lines
    assert lines == header(agent, False, [
        "[CHYBA] Nastavení: " + failure,
        "        Agent by běžel bez účetních jednotek s výchozí adresou služby.",
    ]) + ["", "Výsledek: selhal krok „Nastavení“: " + failure]
    # Looked at, never moved aside: an agent may be running on it.
    assert agent.settings_folder_names() == ["agent-config.json"]
