"""What every part of the harness shares: where things are, the time limits, running a command
and saying what is happening."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path


REPO = Path(__file__).resolve().parents[2]

PYTHON = "/usr/bin/python3.11"
LANG_EXT = {"rust": (".rs",), "csharp": (".cs",), "python": (".py",)}
BUILD_TIMEOUT = 600
TEST_TIMEOUT = 600
RUST_JOBS = 3  # set from --jobs


def note(msg: str) -> None:
    print(f"== {msg}", file=sys.stderr, flush=True)


def run(cmd, **kw) -> subprocess.CompletedProcess:
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace", **kw)


# Each builder answers ("builds" | "breaks" | "changed" | "excluded", a one-line reason); the
# reason is the first line of the output that names the error.
def first_error(output: str, pattern: str) -> str:
    # Scratch directories are noise in a reason.
    output = re.sub(r"/\S*?/(?:rust|rust-old|csharp|python)-work/tmp[^/]*/", "", output)
    for line in output.splitlines():
        if re.search(pattern, line):
            return re.sub(r"\s+", " ", line.strip())[:160]
    tail = [l for l in output.splitlines() if l.strip()]
    return (tail[-1].strip() if tail else "no output")[:160]
