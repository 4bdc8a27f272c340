#!/usr/bin/env python3
"""Builds the Windows installer, build/package/torvak-agent-setup-<version>.exe, from the
optimised Windows program, with NSIS (makensis). `./dev package` runs it after building the
program.

Signing: with TORVAK_SIGN_PKCS12 (a PKCS#12 file holding the certificate and its key) and
TORVAK_SIGN_PASSWORD set, the program, the uninstaller and the installer are signed with
osslsigncode (SHA-256), timestamped when TORVAK_SIGN_TIMESTAMP_URL names an RFC 3161 server.
Without them signing is skipped, and a line says so.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SCRIPT = ROOT / "installer" / "torvak-agent.nsi"
APP_INFO = ROOT / "src" / "common" / "app_info.h"
DEFAULT_PROGRAM = ROOT / "build" / "windows" / "torvak-agent.exe"
DEFAULT_OUT = ROOT / "build" / "package"
STRIP = "x86_64-w64-mingw32-strip"

SIGN_PKCS12 = "TORVAK_SIGN_PKCS12"
SIGN_PASSWORD = "TORVAK_SIGN_PASSWORD"
SIGN_TIMESTAMP_URL = "TORVAK_SIGN_TIMESTAMP_URL"


class PackageError(Exception):
    pass


def program_version():
    """The version as the program has it: the one place it is written."""
    match = re.search(r'Version = "(\d+\.\d+\.\d+)"', APP_INFO.read_text())
    if not match:
        raise PackageError(f"no Version = \"X.Y.Z\" in {APP_INFO}")
    return match[1]


def signing_settings():
    """(PKCS#12 path, password, timestamp URL or None), or None when no certificate is given."""
    pkcs12 = os.environ.get(SIGN_PKCS12)
    if not pkcs12:
        return None
    if SIGN_PASSWORD not in os.environ:
        raise PackageError(f"{SIGN_PKCS12} is set, {SIGN_PASSWORD} is not")
    if not Path(pkcs12).is_file():
        raise PackageError(f"{SIGN_PKCS12}: no file {pkcs12}")
    return pkcs12, os.environ[SIGN_PASSWORD], os.environ.get(SIGN_TIMESTAMP_URL) or None


def sign_in_place(path):
    """Signs `path` with the certificate of the environment; the password goes to osslsigncode
    in a file of its own, never on a command line."""
    pkcs12, password, timestamp_url = signing_settings()
    path = Path(path)
    signed = path.with_name(path.name + ".signed")
    with tempfile.TemporaryDirectory() as folder:
        password_file = Path(folder) / "password"
        password_file.touch(mode=0o600)
        password_file.write_text(password)
        command = ["osslsigncode", "sign", "-pkcs12", pkcs12, "-readpass", str(password_file),
                   "-h", "sha256", "-n", "TORVAK Agent"]
        if timestamp_url:
            command += ["-ts", timestamp_url]
        command += ["-in", str(path), "-out", str(signed)]
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        signed.unlink(missing_ok=True)
        raise PackageError(f"osslsigncode could not sign {path.name}:\n{done.stdout}")
    signed.replace(path)


def link_time(program):
    """The TimeDateStamp of a PE file's COFF header."""
    data = program.read_bytes()[:4096]
    header = int.from_bytes(data[0x3C:0x40], "little")
    if data[:2] != b"MZ" or data[header:header + 4] != b"PE\0\0":
        raise PackageError(f"{program} is not a Windows program")
    return int.from_bytes(data[header + 8:header + 12], "little")


def stage_program(program, staging):
    """A stripped copy of the program, named as it is installed. It keeps the link time that
    strip would replace with the present, so that one program always gives the same bytes."""
    staged = staging / "torvak-agent.exe"
    shutil.copyfile(program, staged)
    if shutil.which(STRIP):
        env = {**os.environ, "SOURCE_DATE_EPOCH": str(link_time(program))}
        subprocess.run([STRIP, "--strip-unneeded", str(staged)], check=True, env=env)
    return staged


def run_makensis(version, program, outfile, sign):
    command = ["makensis", "-V2", "-INPUTCHARSET", "UTF8", f"-DVERSION={version}",
               f"-DPROGRAM={program}", f"-DOUTFILE={outfile}"]
    if sign:
        # makensis runs it on the uninstaller before it packs it into the installer.
        command.append(f"-DSIGN_COMMAND=\"{sys.executable}\" \"{Path(__file__).resolve()}\" "
                       "--sign-in-place")
    command.append(str(SCRIPT))
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise PackageError(f"makensis failed:\n{done.stdout}")


def build_installer(program, out, version):
    if not shutil.which("makensis"):
        raise PackageError("makensis is not installed (Debian package nsis; ./dev setup)")
    if not program.is_file():
        raise PackageError(f"no program {program} (cmake --build --preset windows)")
    sign = signing_settings() is not None
    if sign and not shutil.which("osslsigncode"):
        raise PackageError("osslsigncode is not installed (./dev setup)")
    out.mkdir(parents=True, exist_ok=True)
    outfile = out / f"torvak-agent-setup-{version}.exe"
    with tempfile.TemporaryDirectory(dir=out) as folder:
        staged = stage_program(program, Path(folder))
        if sign:
            sign_in_place(staged)
        else:
            print(f"signing skipped: {SIGN_PKCS12} and {SIGN_PASSWORD} are not set")
        run_makensis(version, staged, outfile, sign)
    if sign:
        sign_in_place(outfile)
        print("signed: the program, the uninstaller and the installer")
    return outfile


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", type=Path, default=DEFAULT_PROGRAM,
                        help="the torvak-agent.exe to install (default: %(default)s)")
    parser.add_argument("--out", type=Path, default=DEFAULT_OUT,
                        help="the folder for the installer (default: %(default)s)")
    parser.add_argument("--version", help="the version to give the installer (default: the "
                                          "program's, from src/common/app_info.h)")
    parser.add_argument("--sign-in-place", metavar="FILE", type=Path,
                        help="only sign FILE with the certificate of the environment")
    args = parser.parse_args()
    try:
        if args.sign_in_place:
            if signing_settings() is None:
                raise PackageError(f"{SIGN_PKCS12} is not set")
            sign_in_place(args.sign_in_place)
            return 0
        outfile = build_installer(args.program, args.out, args.version or program_version())
    except (PackageError, OSError, subprocess.CalledProcessError) as error:
        print(f"package: {error}", file=sys.stderr)
        return 1
    print(outfile)
    return 0


if __name__ == "__main__":
    sys.exit(main())
