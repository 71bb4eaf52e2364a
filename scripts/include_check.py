#!/usr/bin/env python3
"""The include check's planner and its steps (scripts/include-check runs them through ninja).

Every source compiles alone, and so does every own header: a header is checked on its own includes too, since
a file that includes it after others would lend it theirs. A check compiles for syntax only. Where a file's
include closure (taken from the compiler itself, `-M`) holds every header of one of a few precompiled headers
of standard, JSON, Asio, fmt and GoogleTest headers, that header goes first: the file's own code then sees the
declarations it would see anyway, and each own header it reaches is proven on its own. The precompiled headers
are clang's, much cheaper to load than GCC's; GCC's closure is the one that counts, and where clang's differs,
or where the file has anything but includes before its last include, or where clang fails, GCC compiles it
textually and has the last word. X11, GLib, Leptonica and Tesseract headers stay out of every precompiled
header: their macros depend on the order they come in.

  include_check.py plan COMPILE_COMMANDS OUT_DIR ROOT...   writes OUT_DIR/includes.ninja and its plan
  include_check.py pch OUT_DIR NAME                        builds one precompiled header
  include_check.py check OUT_DIR ID                        checks one file
"""
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys

CLANG = "clang++-19"
CLANG_EXTRA = ["-w"]

# The commonest include closures of this tree's sources and of its tests, largest first (each list is short: the
# rest of a closure comes with these). A file takes the first whose whole closure lies in its own.
VARIANTS_SRC = [
    ["boost/asio/awaitable.hpp", "chrono", "deque", "expected", "fmt/core.h", "nlohmann/json.hpp", "stop_token",
     "variant"],
    ["boost/asio/awaitable.hpp", "chrono", "expected", "nlohmann/json.hpp", "stop_token"],
    ["nlohmann/json.hpp"],
    ["boost/asio/awaitable.hpp", "chrono", "expected", "optional", "stop_token"],
    ["expected", "filesystem", "utility", "vector"],
    ["map", "memory", "vector"],
    ["expected", "string", "utility", "vector"],
    ["string", "vector"],
    ["string"],
]
VARIANTS_TEST = [
    ["boost/asio/dispatch.hpp", "boost/asio/use_awaitable.hpp", "chrono", "deque", "expected", "fmt/core.h", "fstream",
     "gtest/gtest.h", "nlohmann/json.hpp", "thread"],
    ["boost/asio/awaitable.hpp", "chrono", "expected", "gtest/gtest.h", "nlohmann/json.hpp"],
    ["boost/asio/awaitable.hpp", "chrono", "expected", "nlohmann/json.hpp"],
    ["gtest/gtest.h", "nlohmann/json.hpp"],
    ["boost/asio/awaitable.hpp", "chrono", "expected", "gtest/gtest.h"],
    ["boost/asio/awaitable.hpp", "chrono", "expected", "optional"],
    ["gtest/gtest.h"],
    ["string", "vector"],
    ["string"],
]
# A flag set needs this many files before its precompiled headers pay for their build.
MIN_FILES_FOR_PCH = int(os.environ.get("TAVRIN_INCLUDE_CHECK_MIN_FILES", "40"))
HEADER_SUFFIXES = (".hpp", ".h")
SOURCE_SUFFIXES = (".cpp", ".cxx", ".cc")


def split_command(entry):
    """The compile's flags without its compiler, input, output and dependency-file arguments."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    flags, i = [], 1
    while i < len(args):
        a = args[i]
        if a in ("-o", "-MT", "-MF", "-MQ", "-c"):
            i += 2
            continue
        if a in ("-MD", "-MMD") or (a == entry["file"]):
            i += 1
            continue
        flags.append(a)
        i += 1
    return args[0], flags


def clang_flags(flags):
    # GCC-only options clang would warn about; warnings are off in any case.
    return [f for f in flags if not f.startswith("--param") and f != "-Wno-subobject-linkage"] + CLANG_EXTRA


def key_of(flags):
    # A precompiled header serves only compiles of the very same macros and language settings: clang accepts
    # a macro the header was built without, and one it was built with but the file is not, silently.
    kept = sorted(f for f in flags if (f.startswith(("-D", "-U", "-std=", "-f")) or f == "-pthread") and not f.startswith("-fdebug-prefix-map"))
    return hashlib.sha1("\0".join(kept).encode()).hexdigest()[:12]


def write_if_changed(path, text):
    try:
        if open(path).read() == text:
            return
    except OSError:
        pass
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def read_plan(out_dir, kind, name):
    return json.load(open(os.path.join(out_dir, "checks", "plan", kind, name + ".json")))


def plan(compile_commands, out_dir, roots):
    entries = json.load(open(compile_commands))
    os.makedirs(out_dir, exist_ok=True)
    units, seen = {}, set()
    sources_by_dir = {}
    for e in entries:
        f = os.path.realpath(os.path.join(e.get("directory", "."), e["file"]))
        if f in seen:
            continue
        seen.add(f)
        compiler, flags = split_command(e)
        units[f] = {"file": f, "compiler": compiler, "flags": flags, "header": False}
        sources_by_dir.setdefault(os.path.dirname(f), []).append(f)
    # Each own header takes the flags of the source it most likely belongs with: its namesake, a source of its
    # folder, else one of the nearest folder above that has sources.
    for root in roots:
        for d, dirs, files in os.walk(root):
            # Fixture folders hold test data, some of it headers that must fail this very check.
            dirs[:] = sorted(x for x in dirs if x not in ("node_modules", "fixtures"))
            for name in sorted(files):
                if not name.endswith(HEADER_SUFFIXES):
                    continue
                h = os.path.realpath(os.path.join(d, name))
                owner, up = None, os.path.dirname(h)
                while owner is None and up.startswith(os.path.realpath(root)):
                    candidates = sources_by_dir.get(up, [])
                    stem = os.path.splitext(h)[0]
                    named = [c for c in candidates if os.path.splitext(c)[0] == stem]
                    owner = (named or candidates or [None])[0]
                    up = os.path.dirname(up)
                if owner is None:
                    # A generated header or one of a folder without sources: a source that may include it.
                    owner = next((f for f, u in units.items() if not u["header"] and any(
                        fl.startswith("-I") and h.startswith(os.path.realpath(fl[2:]) + "/") for fl in u["flags"])), None)
                if owner is None:
                    continue
                u = units[owner]
                units[h] = {"file": h, "compiler": u["compiler"], "flags": u["flags"], "header": True}
    by_key = {}
    for u in units.values():
        u["key"] = key_of(u["flags"])
        by_key.setdefault(u["key"], []).append(u)
    pchs = {}
    for key, us in by_key.items():
        if len(us) < MIN_FILES_FOR_PCH:
            continue
        rep = next((u for u in us if not u["header"]), us[0])
        test = any(f.startswith("-DGTEST_") for f in rep["flags"])
        for i, headers in enumerate(VARIANTS_TEST if test else VARIANTS_SRC):
            pchs[f"{key}-{i}"] = {"key": key, "headers": headers, "flags": rep["flags"]}
    ids = {}
    for u in sorted(units.values(), key=lambda u: u["file"]):
        rel = u["file"].lstrip("/").replace("/", "_")
        ids[rel] = u
        u["pchs"] = [n for n, p in pchs.items() if p["key"] == u["key"]]
    # One small plan file a step: each step reads only its own.
    for kind, items in (("units", ids), ("pchs", pchs)):
        os.makedirs(os.path.join(out_dir, "checks", "plan", kind), exist_ok=True)
        for name, item in items.items():
            write_if_changed(os.path.join(out_dir, "checks", "plan", kind, name + ".json"), json.dumps(item))
    tool = os.path.realpath(__file__)
    # -S: no site packages to look through at each of the thousands of starts.
    py = shlex.quote(sys.executable) + " -S"
    lines = ["builddir = checks", f"tool = {py} {shlex.quote(tool)}", "",
             "rule pch", f"  command = $tool pch {shlex.quote(out_dir)} $name", "  description = precompiled header $name",
             "  depfile = $out.d", "  deps = gcc", "",
             "rule check", f"  command = $tool check {shlex.quote(out_dir)} $id", "  description = $file",
             "  depfile = $out.d", "  deps = gcc", ""]
    esc = lambda p: p.replace("$", "$$").replace(" ", "$ ").replace(":", "$:")
    for name in pchs:
        lines += [f"build checks/pch/{name}.pch: pch | {esc(tool)}", f"  name = {name}"]
    for i, u in ids.items():
        deps = " ".join(f"checks/pch/{n}.pch" for n in u["pchs"])
        lines += [f"build checks/ok/{i}: check {esc(u['file'])} | {esc(tool)} {deps}", f"  id = {i}",
                  f"  file = {u['file']}"]
    lines += ["", "default " + " ".join(f"checks/ok/{i}" for i in ids), ""]
    with open(os.path.join(out_dir, "includes.ninja.tmp"), "w") as f:
        f.write("\n".join(lines))
    os.replace(os.path.join(out_dir, "includes.ninja.tmp"), os.path.join(out_dir, "includes.ninja"))
    return 0


def closure_of(cmd, target, depfile):
    """The files the compile reads, from the compiler's own -M; None when it fails (the compile will say why)."""
    r = subprocess.run(cmd + ["-M", "-MT", target, "-MF", depfile], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if r.returncode != 0:
        return None
    text = open(depfile).read().replace("\\\n", " ")
    files = text.split(":", 1)[1].split() if ":" in text else []
    return {os.path.realpath(x) for x in files}


# Each compiler's own headers (stddef.h, stdarg.h, limits.h, intrinsics) and Boost's note of which compiler it
# is: the same declarations under another file name, so closures are compared without them.
COMPILER_OWN = re.compile(r"^/usr/lib/(gcc/[^/]+/\d+|llvm-\d+/lib/clang/\d+)/include/|^/usr/include/boost/config/compiler/")


def comparable(closure):
    return {f for f in closure if not COMPILER_OWN.match(f)}


def included_by(cmd):
    """The files a preprocessing really opens, from clang's -H. Its -M would also name every file a
    __has_include found, which no declaration comes from."""
    r = subprocess.run(cmd + ["-E", "-H", "-o", os.devnull], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       text=True, errors="replace")
    if r.returncode != 0:
        return None
    files = set()
    for line in r.stderr.splitlines():
        m = re.match(r"^\.+ (.+)$", line)
        if m:
            files.add(os.path.realpath(m.group(1)))
    return files


def language(unit):
    return ["-x", "c++"] if unit["header"] else []


def run_pch(out_dir, name):
    p = read_plan(out_dir, "pchs", name)
    base = os.path.join(out_dir, "checks", "pch", name)
    os.makedirs(os.path.dirname(base), exist_ok=True)
    with open(base + ".hpp", "w") as f:
        f.write("".join(f"#include <{h}>\n" for h in p["headers"]))
    cmd = [CLANG] + clang_flags(p["flags"])
    if closure_of(cmd + ["-x", "c++-header", base + ".hpp"], f"checks/pch/{name}.pch", base + ".pch.d") is None:
        print(f"include check: the precompiled header {name} does not preprocess", file=sys.stderr)
        return 1
    closure = included_by(cmd + ["-x", "c++-header", base + ".hpp"])
    if closure is None:
        print(f"include check: the precompiled header {name} does not preprocess", file=sys.stderr)
        return 1
    closure.discard(os.path.realpath(base + ".hpp"))
    r = subprocess.run(cmd + ["-x", "c++-header", "-fpch-instantiate-templates", base + ".hpp", "-o", base + ".pch"])
    if r.returncode != 0:
        return r.returncode
    with open(base + ".closure", "w") as f:
        f.write("\n".join(sorted(comparable(closure))))
    return 0


INCLUDE = re.compile(r'^\s*#\s*include\b')
ALLOWED_BEFORE = re.compile(r'^\s*(#\s*(include|pragma\s+once|if|ifdef|ifndef|elif|else|endif)\b|$)')


def only_includes_before_last_include(path, guard_ok=True):
    """True when nothing but comments, includes, conditionals and an include guard comes before the last
    include: then forcing a header in before the first one changes what no own line sees."""
    text = open(path, errors="replace").read()
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    lines = [re.sub(r"//.*", "", l).rstrip() for l in text.split("\n")]
    last = max((i for i, l in enumerate(lines) if INCLUDE.match(l)), default=-1)
    guard = None
    for i, l in enumerate(lines[:last]):
        m = re.match(r"^\s*#\s*ifndef\s+(\w+)\s*$", l)
        if m and guard is None:
            guard = m.group(1)
            continue
        d = re.match(r"^\s*#\s*define\s+(\w+)\s*$", l)
        if d and guard is not None and d.group(1) == guard:
            continue
        if not ALLOWED_BEFORE.match(l):
            return False
    return True


def run_check(out_dir, uid):
    u = read_plan(out_dir, "units", uid)
    out = os.path.join(out_dir, "checks", "ok", uid)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    src = u["file"]
    gcc = [u["compiler"]] + u["flags"] + ["-w"] + language(u)
    # The depfile ninja keeps is GCC's closure: what the file really reads.
    gcc_closure = closure_of(gcc + [src], f"checks/ok/{uid}", out + ".d")
    chosen = None
    if gcc_closure is not None and u["pchs"] and only_includes_before_last_include(src):
        clang = [CLANG] + clang_flags(u["flags"]) + language(u)
        clang_closure = included_by(clang + [src])
        if clang_closure is not None and comparable(clang_closure) == comparable(gcc_closure - {src}):
            for name in u["pchs"]:
                base = os.path.join(out_dir, "checks", "pch", name)
                try:
                    pch_closure = set(open(base + ".closure").read().split("\n")) - {""}
                except OSError:
                    continue
                if pch_closure <= gcc_closure:
                    chosen = base + ".pch"
                    pch_headers = read_plan(out_dir, "pchs", name)["headers"]
                    break
    if chosen is not None:
        r = subprocess.run(clang + ["-fsyntax-only", "-include-pch", chosen, src], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        if r.returncode == 0:
            with open(out, "w") as f:
                f.write(f"pch {os.path.basename(chosen)}: {' '.join(pch_headers)}\n")
            return 0
    # GCC has the last word, its errors the ones shown.
    r = subprocess.run(gcc + ["-fsyntax-only", src])
    if r.returncode != 0:
        return r.returncode
    if gcc_closure is None:
        return 1
    with open(out, "w") as f:
        f.write("textual, clang failed\n" if chosen else "textual\n")
    return 0


def main(argv):
    if len(argv) >= 4 and argv[1] == "plan":
        return plan(argv[2], os.path.realpath(argv[3]), argv[4:])
    if len(argv) == 4 and argv[1] == "pch":
        return run_pch(argv[2], argv[3])
    if len(argv) == 4 and argv[1] == "check":
        return run_check(argv[2], argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
