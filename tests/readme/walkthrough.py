#!/usr/bin/env python3
"""Runs the README's walkthrough as a test, so that its commands cannot go stale.

Every ```console block of the README is a transcript: a line "$ command" is run (lines "> ..." continue it),
and the lines after it, up to the next command, are what it must print (standard output and error
together). In an expected line "…" stands for any text; a line that is only "…" stands for any number of
lines. A command without expected lines must only succeed. All commands run in order in one bash, so
variables and exports carry over; a command ending in "&" runs in the background, its output kept aside.

What a person runs and this test cannot, it replaces, and nothing else:
  - `scripts/run ARGS` starts the programs this test was built with (`BIN/Tavrin ARGS`);
  - `scripts/build ...`, `scripts/test`, `scripts/tsan` are skipped: the test's own build made the programs;
  - `build-release/bin/` names BIN;
  - `export NAME=...` for a NAME given with --set NAME=VALUE exports VALUE instead (a provider's address).
The commands run in the checkout, under private HOME, XDG and temporary (TMPDIR) folders that are removed at the end, with every
process the walkthrough started ended.

With --provider-server PROGRAM it first starts that program (a stand-in llama.cpp server) on a loopback port
and sets PROVIDER_URL, PROVIDER_KEY and PROVIDER_MODEL to it, so the README's provider is a loopback one.

usage: walkthrough.py --readme README.md --bin BUILD/bin [--provider-server PROGRAM] [--set NAME=VALUE ...]
                      [--limit SECONDS]
"""

import argparse
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ELLIPSIS = "…"


def parse_transcripts(text):
    """The (command, expected lines) pairs of every console block, in order."""
    steps = []
    in_block = False
    for line in text.splitlines():
        stripped = line.strip()
        if stripped.startswith("```"):
            if in_block:
                in_block = False
            elif stripped == "```console":
                in_block = True
            continue
        if not in_block:
            continue
        if line.startswith("$ "):
            steps.append([line[2:], []])
        elif line.startswith("> ") and steps and not steps[-1][1]:
            steps[-1][0] += "\n" + line[2:]
        elif steps:
            steps[-1][1].append(line)
    for step in steps:
        while step[1] and not step[1][-1].strip():
            step[1].pop()
    return steps


def line_matches(pattern, line):
    if ELLIPSIS not in pattern:
        return pattern == line
    parts = [re.escape(p) for p in pattern.split(ELLIPSIS)]
    return re.fullmatch(".*".join(parts), line, re.DOTALL) is not None


def output_matches(expected, lines):
    """Whether `lines` read as `expected`, a line "…" taking any number of lines."""
    memo = {}

    def match(i, j):
        if (i, j) in memo:
            return memo[(i, j)]
        if i == len(expected):
            result = j == len(lines)
        elif expected[i] == ELLIPSIS:
            result = match(i + 1, j) or (j < len(lines) and match(i, j + 1))
        else:
            result = j < len(lines) and line_matches(expected[i], lines[j]) and match(i + 1, j + 1)
        memo[(i, j)] = result
        return result

    return match(0, 0)


def rewrite(command, bin_dir, overrides):
    """The command as this test runs it, or None when it is skipped."""
    words = command.split()
    plain = [w for w in words if not re.fullmatch(r"[A-Z_][A-Z0-9_]*=\S*", w)]
    if plain and plain[0] in ("scripts/build", "scripts/test", "scripts/tsan"):
        return None
    command = command.replace("build-release/bin/", bin_dir + "/")
    if plain and plain[0] == "scripts/run":
        command = re.sub(r"(^|\s)scripts/run(?=\s|$)", r"\1" + bin_dir + "/Tavrin", command, count=1)
    exported = re.fullmatch(r"export\s+([A-Z_][A-Z0-9_]*)=.*", command, re.DOTALL)
    if exported and exported.group(1) in overrides:
        name = exported.group(1)
        command = "export " + name + "=" + shlex_quote(overrides[name])
    return command


def shlex_quote(value):
    return "'" + value.replace("'", "'\\''") + "'"


def claim_port():
    """A loopback port below the ephemeral range, claimed among the test processes as the C++ tests do."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except OSError:
        low = 32768
    claims = []
    for _ in range(200):
        port = random.randint(20000, low - 1)
        claim = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            claim.bind("\0tavrin-test-port-" + str(port))
        except OSError:
            claim.close()
            continue
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            claim.close()
            continue
        finally:
            probe.close()
        claims.append(claim)
        return port, claims
    raise RuntimeError("no free loopback port")


class Shell:
    """One bash that runs the commands in turn and reports each one's output and exit code."""

    def __init__(self, cwd, env, scratch):
        self.scratch = scratch
        self.background = 0
        self.proc = subprocess.Popen(["bash", "--noprofile", "--norc"], cwd=cwd, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def run(self, command, limit):
        """(exit code or None when it did not end within `limit` seconds, output lines)."""
        marker = "__walkthrough_done_%d__" % random.randint(0, 1 << 60)
        if re.search(r"&\s*$", command) and not re.search(r"&&\s*$", command):
            self.background += 1
            log = os.path.join(self.scratch, "background-%d.log" % self.background)
            # exec, so that $! is the command's own process, as it is for a person's "command &".
            command = "{ exec " + re.sub(r"&\s*$", "", command) + "\n} >" + shlex_quote(log) + " 2>&1 &"
        script = command + "\nprintf '\\n%s %d\\n' " + marker + " $?\n"
        with self.cond:
            start = len(self.lines)
        self.proc.stdin.write(script.encode())
        self.proc.stdin.flush()
        with self.cond:
            ended = self.cond.wait_for(lambda: any(l is None or l.startswith(marker) for l in self.lines[start:]),
                                       timeout=limit)
            out = self.lines[start:]
        if not ended:
            return None, out
        end = next(i for i, l in enumerate(out) if l is None or l.startswith(marker))
        if out[end] is None:
            return -1, out[:end]
        body = out[:end]
        if body and body[-1] == "":
            body = body[:-1]  # the newline printed before the marker
        return int(out[end].split()[1]), body

    def background_logs(self):
        text = []
        for n in range(1, self.background + 1):
            path = os.path.join(self.scratch, "background-%d.log" % n)
            try:
                with open(path, errors="replace") as f:
                    text.append("--- background command %d ---\n%s" % (n, f.read()[-6000:]))
            except OSError:
                pass
        return "\n".join(text)

    def end(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            pass
        # The shell's background programs got the same SIGTERM: they finish their orderly exit (a stand-in
        # removes its certificate folder) within a bounded grace before what is left is killed.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                os.killpg(self.proc.pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.1)
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def processes_under(folder):
    """Processes whose command line or environment names `folder`: what the walkthrough started and its
    programs started in turn, in whatever process group they put themselves."""
    found = []
    mark = folder.encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        for part in ("cmdline", "environ"):
            try:
                with open("/proc/%s/%s" % (entry, part), "rb") as f:
                    if mark in f.read():
                        found.append(int(entry))
                        break
            except OSError:
                pass
    return found


def end_processes_under(folder):
    """Asks them to end, then kills what is left after a bounded grace (the program's orderly quit)."""
    for sig, grace in ((signal.SIGTERM, 30.0), (signal.SIGKILL, 10.0)):
        pids = processes_under(folder)
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + grace
        while processes_under(folder) and time.monotonic() < deadline:
            time.sleep(0.1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readme", required=True)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--set", action="append", default=[])
    parser.add_argument("--provider-server")
    parser.add_argument("--limit", type=float, default=300.0)
    args = parser.parse_args()

    with open(args.readme, encoding="utf-8") as f:
        steps = parse_transcripts(f.read())
    if not steps:
        print("walkthrough: the README has no console blocks", file=sys.stderr)
        return 1
    overrides = dict(item.split("=", 1) for item in args.set)
    bin_dir = os.path.abspath(args.bin)
    checkout = os.path.dirname(os.path.abspath(args.readme))

    scratch = tempfile.mkdtemp(prefix="tavrin-readme-")
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRIN_")}
    for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                      ("XDG_CACHE_HOME", "cache"), ("XDG_STATE_HOME", "state"), ("XDG_RUNTIME_DIR", "run")):
        path = os.path.join(scratch, sub)
        os.makedirs(path, mode=0o700)
        env[name] = path
    # The walkthrough's own scratch folders (T=$(mktemp -d)) go under the scratch, which is removed at the end.
    env["TMPDIR"] = os.path.join(scratch, "tmp")
    os.makedirs(env["TMPDIR"], mode=0o700)
    port, claims = claim_port()
    env["TAVRIN_ROUTING_PORT"] = str(port)
    for proxy in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
        env[proxy] = "http://127.0.0.1:9"
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost"

    provider = None
    if args.provider_server:
        provider_port, provider_claims = claim_port()
        claims += provider_claims
        provider = subprocess.Popen([args.provider_server, "--host", "127.0.0.1", "--port", str(provider_port)],
                                    env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=open(os.path.join(scratch, "provider.log"), "w"))
        overrides.setdefault("PROVIDER_URL", "http://127.0.0.1:%d/v1" % provider_port)
        overrides.setdefault("PROVIDER_KEY", "sk-walkthrough")
        overrides.setdefault("PROVIDER_MODEL", "some-model")

    shell = Shell(checkout, env, scratch)
    failure = None
    try:
        for command, expected in steps:
            actual = rewrite(command, bin_dir, overrides)
            if actual is None:
                print("skipped: $ " + command.splitlines()[0])
                continue
            print("$ " + command)
            code, out = shell.run(actual, args.limit)
            for line in out:
                print("  | " + line)
            if code is None:
                failure = "did not end within %g seconds" % args.limit
            elif code != 0:
                failure = "exited with status %d" % code
            elif expected and not output_matches(expected, out):
                failure = "printed what the README does not say; it says:\n" + "\n".join("  " + e for e in expected)
            if failure:
                failure = "$ " + command + "\n" + failure
                break
    finally:
        logs = shell.background_logs()
        shell.end()
        end_processes_under(scratch)
        if provider:
            provider.terminate()
            try:
                provider.wait(timeout=20)
            except subprocess.TimeoutExpired:
                provider.kill()
                provider.wait()
        for claim in claims:
            claim.close()
        shutil.rmtree(scratch, ignore_errors=True)
    if failure:
        print("\nwalkthrough FAILED at:\n" + failure, file=sys.stderr)
        if logs:
            print(logs, file=sys.stderr)
        return 1
    print("walkthrough: every command answered as the README says")
    return 0


if __name__ == "__main__":
    sys.exit(main())
