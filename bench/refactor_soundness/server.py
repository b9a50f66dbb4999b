"""Driving kovrix-lsp as an editor does: initialize, a pull for every file's diagnostics, the
code actions over each, and a resolve for each merge and consolidation."""

from __future__ import annotations

import hashlib
import json
import os
import subprocess
import threading
import time
import urllib.parse
from pathlib import Path

from .common import LANG_EXT, note


SERVER_LOG_FILTER = "info,kovrix_core::refactor=debug"


class Server:
    def __init__(self, lsp: Path, root: Path, log: Path):
        # A new file, not the old one emptied: a tree copied with hard links shares its log.
        log.unlink(missing_ok=True)
        self.log = open(log, "w")
        # The refactoring planner's DEBUG lines say why each action was withheld.
        env = dict(os.environ, KOVRIX_LOG=SERVER_LOG_FILTER, NO_COLOR="1")
        self.proc = subprocess.Popen([str(lsp), str(root)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, cwd=root, env=env)
        self.next_id = 0
        self.pending: tuple[float, str] | None = None
        threading.Thread(target=self.watch, daemon=True).start()

    def watch(self) -> None:
        """Says which request the server has left unanswered for a minute or more."""
        while self.proc.poll() is None:
            time.sleep(15)
            pending = self.pending
            if pending and time.time() - pending[0] > 60:
                note(f"no answer for {time.time() - pending[0]:.0f} s to {pending[1][:300]}")

    def send(self, message: dict) -> None:
        body = json.dumps(message).encode()
        self.proc.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        self.proc.stdin.flush()

    def read(self) -> dict:
        length = None
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("the server closed its output")
            line = line.strip()
            if not line:
                break
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        return json.loads(self.proc.stdout.read(length))

    def request(self, method: str, params) -> object:
        self.next_id += 1
        rid = self.next_id
        self.send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
        self.pending = (time.time(), f"{method} {json.dumps(params)}")
        while True:
            m = self.read()
            if m.get("id") == rid and "method" not in m:
                self.pending = None
                if "error" in m:
                    raise RuntimeError(f"{method}: {m['error']}")
                return m.get("result")
            if "method" in m and "id" in m:  # a request from the server: answer it emptily
                self.send({"jsonrpc": "2.0", "id": m["id"], "result": None})

    def notify(self, method: str, params) -> None:
        self.send({"jsonrpc": "2.0", "method": method, "params": params})

    def close(self) -> None:
        try:
            self.request("shutdown", None)
            self.notify("exit", None)
            self.proc.wait(timeout=30)
        except Exception:
            self.proc.kill()
            self.proc.wait()


def uri_of(path: Path) -> str:
    return "file://" + urllib.parse.quote(str(path))


def path_of(uri: str) -> Path:
    return Path(urllib.parse.unquote(urllib.parse.urlparse(uri).path))


def source_files(tree: Path, language: str) -> list[Path]:
    out = []
    for dirpath, dirnames, filenames in os.walk(tree):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith(".")
                             and d not in ("vendor", "build", "dist"))
        out += [Path(dirpath) / f for f in sorted(filenames) if f.endswith(LANG_EXT[language])]
    return out


def action_kind(action: dict) -> str:
    title = action.get("title", "")
    if title.startswith("Extract"):
        return "extract"
    if title.startswith("Merge"):
        return "merge"
    if title.startswith("Consolidate"):
        return "consolidate"
    return "other"


def collect_actions(lsp: Path, tree: Path, language: str) -> tuple[list[dict], dict]:
    """Every distinct action over every diagnostic, merges and consolidations resolved. The
    server's log is left in tree/../server.log."""
    server = Server(lsp, tree, tree.parent / "server.log")
    try:
        server.request("initialize", {
            "processId": os.getpid(), "rootUri": uri_of(tree),
            "capabilities": {"textDocument": {
                "codeAction": {"resolveSupport": {"properties": ["edit"]},
                               "dataSupport": True,
                               "codeActionLiteralSupport": {"codeActionKind": {
                                   "valueSet": ["refactor", "refactor.extract",
                                                "refactor.rewrite"]}}},
                "diagnostic": {"dynamicRegistration": False}}}})
        server.notify("initialized", {})
        started = time.time()
        actions: dict[str, dict] = {}
        files = source_files(tree, language)
        diagnostics = 0
        clusters: dict[str, set[str]] = {}  # cluster id -> the files its diagnostics are in
        for f in files:
            uri = uri_of(f)
            report = server.request("textDocument/diagnostic", {"textDocument": {"uri": uri}})
            items = (report or {}).get("items", [])
            diagnostics += len(items)
            for d in items:
                cluster = str((d.get("data") or {}).get("cluster_id", ""))
                clusters.setdefault(cluster, set()).add(str(f.relative_to(tree)))
                got = server.request("textDocument/codeAction", {
                    "textDocument": {"uri": uri}, "range": d["range"],
                    "context": {"diagnostics": [d], "only": ["refactor"]}}) or []
                for a in got:
                    kind = action_kind(a)
                    if "data" in a:
                        key = kind + ":" + json.dumps(a["data"], sort_keys=True)
                    else:
                        key = kind + ":" + hashlib.sha1(json.dumps(
                            a.get("edit"), sort_keys=True).encode()).hexdigest()
                    if key not in actions:
                        a["_key"] = key
                        a["_kind"] = kind
                        a["_file"] = str(f.relative_to(tree))
                        actions[key] = a
        for a in actions.values():
            if "edit" not in a and "data" in a:
                clean = {k: v for k, v in a.items() if not k.startswith("_")}
                resolved = server.request("codeAction/resolve", clean) or {}
                if "edit" in resolved:
                    a["edit"] = resolved["edit"]
                a["_refusal"] = (resolved.get("disabled") or {}).get("reason")
        stats = {"files": len(files), "diagnostics": diagnostics,
                 "seconds": round(time.time() - started), "clusters": clusters}
        return list(actions.values()), stats
    finally:
        server.close()
