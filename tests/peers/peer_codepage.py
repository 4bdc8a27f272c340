"""Python's cp1250 codec as an independent reference for our code page table: a file with
one line per character that Windows-1250 can encode, "<code point hex> <byte hex>"."""


async def start(ctx):
    path = ctx.dir / "cp1250-reference.txt"
    lines = []
    for code_point in range(0x80, 0x10000):
        if 0xD800 <= code_point <= 0xDFFF:
            continue
        try:
            encoded = chr(code_point).encode("cp1250")
        except UnicodeEncodeError:
            continue
        lines.append(f"{code_point:04x} {encoded[0]:02x}")
    path.write_text("\n".join(lines) + "\n")
    return {"TORVAK_PEER_CP1250_REFERENCE": str(path)}
