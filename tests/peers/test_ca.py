"""A private certificate authority and server certificates, made at test time with the
`openssl` command, for the TLS peers of every test (TCP, HTTPS, WSS).

    ca = TestCA.create(ctx.dir)           # made once per folder, then cached
    ca.ca_pem_path                        # the CA certificate (PEM file)
    ca.ca_pem                             # the same, as text
    ca.server_context("good")             # an ssl.SSLContext for a TLS server

Server certificate kinds (all but "untrusted" are signed by the CA):
    good        names localhost, 127.0.0.1 and ::1; valid now
    wrong_host  names only wrong-host.invalid
    expired     names localhost, 127.0.0.1 and ::1; valid only in January 2020
    untrusted   self-signed; names localhost, 127.0.0.1 and ::1
"""
import datetime
import pathlib
import ssl
import subprocess
import threading

KINDS = ("good", "wrong_host", "expired", "untrusted")

_LOOPBACK_NAMES = "DNS:localhost,IP:127.0.0.1,IP:::1"

# `openssl ca` is the one openssl command of 3.0 that can date a certificate in the past.
_CA_CONFIG = """\
[ca]
default_ca = test_ca

[test_ca]
dir = {dir}
database = $dir/index.txt
new_certs_dir = $dir/issued
certificate = $dir/ca.pem
private_key = $dir/ca.key
serial = $dir/serial
default_md = sha256
policy = any_name
unique_subject = no
copy_extensions = none

[any_name]
commonName = supplied

[req]
distinguished_name = req_name
prompt = no

[req_name]
CN = unused

[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = $ENV::TORVAK_TEST_SAN

[self_signed_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment, keyCertSign
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
subjectAltName = $ENV::TORVAK_TEST_SAN
"""

def _valid_now():
    # From yesterday, so that a clock a little behind ours still accepts the certificate.
    start = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=1)
    end = start + datetime.timedelta(days=3650)
    stamp = "%Y%m%d%H%M%SZ"
    return ("-startdate", start.strftime(stamp), "-enddate", end.strftime(stamp))


_cache = {}
_cache_lock = threading.Lock()


class TestCA:
    __test__ = False  # not a pytest test class

    def __init__(self, folder: pathlib.Path):
        self.folder = folder
        self.ca_pem_path = folder / "ca.pem"

    @classmethod
    def create(cls, folder) -> "TestCA":
        """The CA of `folder` (a subfolder test-ca/ is made in it), made on first use."""
        folder = pathlib.Path(folder).resolve() / "test-ca"
        with _cache_lock:
            if folder not in _cache:
                ca = cls(folder)
                ca._make()
                _cache[folder] = ca
            return _cache[folder]

    @property
    def ca_pem(self) -> str:
        return self.ca_pem_path.read_text()

    def cert_path(self, kind: str) -> pathlib.Path:
        """The server certificate of `kind` (PEM)."""
        self._check(kind)
        return self.folder / f"{kind}.pem"

    def key_path(self, kind: str) -> pathlib.Path:
        """The private key of the server certificate of `kind` (PEM, unencrypted)."""
        self._check(kind)
        return self.folder / "server.key"

    def server_context(self, kind: str = "good") -> ssl.SSLContext:
        """A server context with the certificate of `kind`; TLS 1.2 and later."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(self.cert_path(kind), self.key_path(kind))
        return context

    def client_context(self) -> ssl.SSLContext:
        """A client context that trusts only this CA, for peers that check themselves."""
        context = ssl.create_default_context(cafile=str(self.ca_pem_path))
        return context

    @staticmethod
    def _check(kind):
        if kind not in KINDS:
            raise ValueError(f"unknown certificate kind {kind!r}; one of {KINDS}")

    def _make(self):
        self.folder.mkdir(parents=True, exist_ok=True)
        (self.folder / "issued").mkdir(exist_ok=True)
        (self.folder / "index.txt").write_text("")
        (self.folder / "serial").write_text("1000\n")
        (self.folder / "ca.cnf").write_text(_CA_CONFIG.format(dir=self.folder))
        self._openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                      "-out", "ca.key")
        self._openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                      "-out", "server.key")
        self._openssl("req", "-new", "-x509", "-config", "ca.cnf", "-key", "ca.key",
                      "-subj", "/O=TORVAK tests/CN=TORVAK Test CA", "-days", "3650",
                      "-extensions", "ca_ext", "-out", "ca.pem")
        self._issue("good", "localhost", _LOOPBACK_NAMES)
        self._issue("wrong_host", "wrong-host.invalid", "DNS:wrong-host.invalid")
        self._issue("expired", "localhost", _LOOPBACK_NAMES,
                    "-startdate", "20200101000000Z", "-enddate", "20200131000000Z")
        self._openssl("req", "-new", "-x509", "-config", "ca.cnf", "-key", "server.key",
                      "-subj", "/O=Nobody/CN=localhost", "-days", "3650",
                      "-extensions", "self_signed_ext", "-out", "untrusted.pem",
                      san=_LOOPBACK_NAMES)

    def _issue(self, kind, common_name, san, *dates):
        request = f"{kind}.csr"
        self._openssl("req", "-new", "-config", "ca.cnf", "-key", "server.key",
                      "-subj", f"/O=TORVAK tests/CN={common_name}", "-out", request, san=san)
        validity = dates or _valid_now()
        self._openssl("ca", "-batch", "-notext", "-config", "ca.cnf", "-extensions",
                      "server_ext", "-in", request, "-out", f"{kind}.pem", *validity, san=san)

    def _openssl(self, *args, san=_LOOPBACK_NAMES):
        # The config reads the names from the environment, so one config serves every kind.
        env = {"TORVAK_TEST_SAN": san, "PATH": "/usr/bin:/bin"}
        result = subprocess.run(["openssl", *args], cwd=self.folder, env=env,
                                capture_output=True, text=True)
        if result.returncode != 0:
            raise RuntimeError(f"openssl {args[0]} failed: {result.stderr.strip()}")
