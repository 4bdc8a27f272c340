"""A network namespace of the soak's own: a private loopback whose TCP buffers are small, so
that a service that stops reading backs the agent's writes up within a second or two (the
host's loopback buffers grow to megabytes, which no stall of this protocol would fill). The
host's own settings are not touched."""
import fcntl
import os
import shutil
import socket
import struct
import subprocess
import sys

MARK = "TORVAK_SOAK_NETNS"  # set in the re-started driver
# min, default, max bytes of each connection's buffers; like a slow link's window.
TCP_BUFFERS = "4096 16384 65536"

_SIOCGIFFLAGS = 0x8913
_SIOCSIFFLAGS = 0x8914
_IFF_UP = 0x1


def inside():
    return os.environ.get(MARK) == "1"


def restart_inside(argv):
    """Runs this driver again in a new user and network namespace and returns its exit code;
    None when namespaces cannot be made here."""
    unshare = shutil.which("unshare")
    if not unshare:
        return None
    probe = subprocess.run([unshare, "--net", "--map-root-user", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        return None
    env = {**os.environ, MARK: "1"}
    return subprocess.run([unshare, "--net", "--map-root-user", sys.executable, *argv],
                          env=env).returncode


def prepare():
    """In the new namespace: loopback up, small TCP buffers."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        request = struct.pack("16sh", b"lo", 0)
        flags = struct.unpack("16sh", fcntl.ioctl(probe, _SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(probe, _SIOCSIFFLAGS, struct.pack("16sh", b"lo", flags | _IFF_UP))
    for name in ("tcp_wmem", "tcp_rmem"):
        with open(f"/proc/sys/net/ipv4/{name}", "w") as sysctl:
            sysctl.write(TCP_BUFFERS)
