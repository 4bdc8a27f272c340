"""Python's `re` as the reference for the agent's mServer answer scanners: random texts built
from the fragments that matter, each with the first capture of every pattern's leftmost match.
One JSON object per line: {"text": ..., "R1": capture or null, ...}. The seed is the first
line, so that a failure can be reproduced with TORVAK_PATTERN_SEED."""
import json
import os
import random
import re

PATTERNS = {
    "R1": r'<rsp:responsePackItem[^>]*state="error"[^>]*note="([^"]*)"',
    "R2": r'<rsp:responsePackItem[^>]*note="([^"]*)"[^>]*state="error"',
    "R3": r'<rsp:responsePack[^>]*state="([^"]+)"',
    "R4": r'imported="(\d+)"',
    "R5": r"<rdc:number>([^<]+)</rdc:number>",
    "R6": r"<rdc:id>(\d+)</rdc:id>",
    "R7": r"<rdc:note>([^<]+)</rdc:note>",
}

FRAGMENTS = [
    "<rsp:responsePackItem", "<rsp:responsePack", ' state="error"', 'state="error"', ' state="ok"',
    'state="', 'state=""', ' note="', 'note="', 'note="a>b"', '"', '"', ">", ">", "<", " ", "\n",
    "x", "č", "7", "0", "imported=\"", "12", "99999999999999999999", "<rdc:number>",
    "</rdc:number>", "<rdc:id>", "</rdc:id>", "<rdc:note>", "</rdc:note>", "/>", "&lt;", "ok",
    "OK", "warning",
]


def cases(seed, count):
    rng = random.Random(seed)
    compiled = {name: re.compile(pattern, re.ASCII) for name, pattern in PATTERNS.items()}
    for _ in range(count):
        text = "".join(rng.choice(FRAGMENTS) for _ in range(rng.randint(0, 60)))
        case = {"text": text}
        for name, pattern in compiled.items():
            match = pattern.search(text)
            case[name] = match.group(1) if match else None
        yield case


async def start(ctx):
    seed = int(os.environ.get("TORVAK_PATTERN_SEED") or random.randrange(1 << 32))
    path = ctx.dir / "response-pattern-cases.jsonl"
    with open(path, "w", encoding="utf-8") as out:
        out.write(f"{seed}\n")
        for case in cases(seed, 4000):
            out.write(json.dumps(case, ensure_ascii=False) + "\n")
    return {"TORVAK_PEER_PATTERN_CASES": str(path)}
