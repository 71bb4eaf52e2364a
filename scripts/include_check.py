#!/usr/bin/env python3
"""The include check's planner and its steps (scripts/include-check runs them through ninja).

Every source compiles alone, and so does every own header: a header is checked on its own includes too, since a
file that includes it after others would lend it theirs. A header that is some source's very first include is
proven by that source's check, which starts with exactly that header, and is not compiled a second time. A check
compiles for syntax only. Where a file's include closure (taken from the compiler itself, `-M`) holds every header
of one of a few precompiled headers of standard, JSON, Asio, fmt and GoogleTest headers and of our own
most-included headers, that header goes first: the file's own code then sees the declarations it would see anyway,
and each own header it reaches is proven on its own. The precompiled headers are clang's, much cheaper to load
than GCC's; GCC's closure is the one that counts, and where clang's differs, or where the file has anything but
includes before its last include, or where clang fails, GCC compiles it textually and has the last word. X11,
GLib, Leptonica and Tesseract headers stay out of every precompiled header: their macros depend on the order they
come in.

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

# The commonest include closures of this tree's sources and of its tests, each variant a few headers (the rest
# of its closure comes with them), largest first: a file takes the first whose whole closure lies in its own.
# Chosen from the measured closures of the files checked (each file weighed by how much of its closure a
# variant would spare it). Our own headers are among them: the same rule holds for them, each being checked on
# its own, and a variant is never forced in before a header it holds.
VARIANTS_SRC = [
    ["core/async_mutex.hpp", "database/app/db.hpp", "nlohmann/json.hpp", "variant"],
    ["core/clock.hpp", "core/runtime.hpp", "fmt/core.h", "nlohmann/json.hpp"],
    ["core/runtime.hpp", "nlohmann/json.hpp"],
    ["nlohmann/json.hpp"],
    ["core/runtime.hpp", "filesystem", "map"],
    ["core/runtime.hpp"],
    ["core/error.hpp", "filesystem", "memory"],
    ["filesystem"],
    ["memory", "utility", "vector"],
    ["string"],
]
VARIANTS_TEST = [
    ["core/async_mutex.hpp", "database/app/db.hpp", "gtest/gtest.h", "nlohmann/json.hpp"],
    ["boost/asio/awaitable.hpp", "chrono", "core/error.hpp", "gtest/gtest.h", "nlohmann/json.hpp"],
    ["boost/asio/awaitable.hpp", "chrono", "core/error.hpp", "nlohmann/json.hpp"],
    ["core/runtime.hpp", "support/scoped_env.hpp"],
    ["boost/asio/awaitable.hpp", "chrono", "core/error.hpp", "gtest/gtest.h"],
    ["gtest/gtest.h", "nlohmann/json.hpp"],
    ["boost/asio/awaitable.hpp", "chrono", "core/error.hpp", "optional"],
    ["nlohmann/json.hpp"],
    ["gtest/gtest.h"],
    ["string"],
]
# Ours, found through the flag set's own include folders; a flag set where one is missing has no such variant.
OWN_IN_VARIANTS = {"core/async_mutex.hpp", "core/clock.hpp", "core/error.hpp", "core/runtime.hpp",
                   "database/app/db.hpp", "support/scoped_env.hpp"}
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


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return [re.sub(r"//.*", "", l).rstrip() for l in text.split("\n")]


def first_include(path, flags):
    """The file a source's first line of code includes, when that line is an include; else None."""
    try:
        lines = strip_comments(open(path, errors="replace").read())
    except OSError:
        return None
    line = next((l for l in lines if l.strip()), "")
    m = re.match(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', line)
    return find_include(m.group(2), m.group(1) == '"', path, flags) if m else None


def find_include(name, quoted, includer, flags):
    """Where the compile finds an include among the folders its flags name (not the system's own)."""
    dirs = [os.path.dirname(includer)] if quoted else []
    i = 0
    while i < len(flags):
        f = flags[i]
        for opt in ("-iquote", "-isystem", "-I"):
            if f == opt and i + 1 < len(flags):
                dirs.append(flags[i + 1])
                i += 1
                break
            if f.startswith(opt) and len(f) > len(opt):
                dirs.append(f[len(opt):])
                break
        i += 1
    for d in dirs:
        c = os.path.join(d, name)
        if os.path.isfile(c):
            return os.path.realpath(c)
    return None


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
    # A header that is some source's very first include is proven by that source's check (see check_unit), so it
    # is not compiled alone as well; the namesake source is preferred, being the one the header's flags came from.
    for u in sorted((u for u in units.values() if not u["header"]), key=lambda u: u["file"]):
        h = first_include(u["file"], u["flags"])
        hu = units.get(h) if h else None
        if hu is None or not hu["header"] or not only_includes_before_last_include(h):
            continue
        named = os.path.splitext(u["file"])[0] == os.path.splitext(h)[0]
        if "proven_by" not in hu or named:
            if "proven_by" in hu:
                units[hu["proven_by"]].pop("proves", None)
            hu["proven_by"] = u["file"]
            u["proves"] = h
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
            if all(h not in OWN_IN_VARIANTS or find_include(h, False, rep["file"], rep["flags"]) for h in headers):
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
        if "proven_by" in u:
            continue
        deps = " ".join(f"checks/pch/{n}.pch" for n in u["pchs"])
        lines += [f"build checks/ok/{i}: check {esc(u['file'])} | {esc(tool)} {deps}", f"  id = {i}",
                  f"  file = {u['file']}"]
    lines += ["", "default " + " ".join(f"checks/ok/{i}" for i, u in ids.items() if "proven_by" not in u), ""]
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


def included_by(cmd, with_tree=False):
    """The files a preprocessing really opens, from clang's -H. Its -M would also name every file a
    __has_include found, which no declaration comes from."""
    r = subprocess.run(cmd + ["-E", "-H", "-o", os.devnull], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       text=True, errors="replace")
    if r.returncode != 0:
        return None
    files, tree = set(), []
    for line in r.stderr.splitlines():
        m = re.match(r"^(\.+) (.+)$", line)
        if m:
            files.add(os.path.realpath(m.group(2)))
            tree.append((len(m.group(1)), os.path.realpath(m.group(2))))
    return (files, tree) if with_tree else files


def language(unit):
    return ["-x", "c++"] if unit["header"] else []


ORDER_DEPENDENT = re.compile(r"^/usr/include/(X11|glib-2\.0|leptonica|tesseract)/|^/usr/lib/[^/]+/glib-2\.0/")


def run_pch(out_dir, name):
    p = read_plan(out_dir, "pchs", name)
    base = os.path.join(out_dir, "checks", "pch", name)
    os.makedirs(os.path.dirname(base), exist_ok=True)
    with open(base + ".hpp", "w") as f:
        f.write("".join(f"#include <{h}>\n" for h in p["headers"]))
    cmd = [CLANG] + clang_flags(p["flags"])
    if os.path.exists(base + ".closure"):
        os.unlink(base + ".closure")
    # One of our headers in it may fail to compile: the files go without this variant then, and that header's
    # own check (or its source's) says what is wrong, in GCC's words.
    closure = None
    if closure_of(cmd + ["-x", "c++-header", base + ".hpp"], f"checks/pch/{name}.pch", base + ".pch.d") is not None:
        closure = included_by(cmd + ["-x", "c++-header", base + ".hpp"])
    if closure is None:
        print(f"include check: the precompiled header {name} ({' '.join(p['headers'])}) does not preprocess; "
              "no file takes it", file=sys.stderr)
        return 0
    closure.discard(os.path.realpath(base + ".hpp"))
    order_dependent = [f for f in closure if ORDER_DEPENDENT.search(f)]
    if order_dependent:
        print(f"include check: the precompiled header {name} reaches {order_dependent[0]}, whose macros depend on "
              "what comes before it; take the header that brings it out of the variant", file=sys.stderr)
        return 1
    r = subprocess.run(cmd + ["-x", "c++-header", "-fpch-instantiate-templates", base + ".hpp", "-o", base + ".pch"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if r.returncode != 0:
        print(f"include check: the precompiled header {name} ({' '.join(p['headers'])}) does not compile; "
              "no file takes it", file=sys.stderr)
        return 0
    with open(base + ".closure", "w") as f:
        f.write("\n".join(sorted(comparable(closure))))
    return 0


INCLUDE = re.compile(r'^\s*#\s*include\b')
ALLOWED_BEFORE = re.compile(r'^\s*(#\s*(include|pragma\s+once|if|ifdef|ifndef|elif|else|endif)\b|$)')


def only_includes_before_last_include(path, guard_ok=True):
    """True when nothing but comments, includes, conditionals and an include guard comes before the last
    include: then forcing a header in before the first one changes what no own line sees."""
    lines = strip_comments(open(path, errors="replace").read())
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


def pch_closure_of(out_dir, name):
    try:
        return set(open(os.path.join(out_dir, "checks", "pch", name + ".closure")).read().split("\n")) - {""}
    except OSError:
        return None


def size_of(files):
    total = 0
    for f in files:
        try:
            total += os.path.getsize(f)
        except OSError:
            pass
    return total


def first_include_closure(tree):
    """The files the first include opens, itself with them: all of that header's own closure, nothing having
    been included before it."""
    if not tree:
        return set()
    rest = next((i for i, (depth, _) in enumerate(tree[1:], 1) if depth == 1), len(tree))
    return {f for _, f in tree[:rest]}


def run_check(out_dir, uid):
    u = read_plan(out_dir, "units", uid)
    out = os.path.join(out_dir, "checks", "ok", uid)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    r, note = check_unit(out_dir, u, f"checks/ok/{uid}", out + ".d")
    if r != 0:
        return r
    with open(out, "w") as f:
        f.write(note)
    return 0


def check_unit(out_dir, u, target, depfile):
    """Checks one file: (0, how) when it compiles on its own includes, else the compiler's exit code.

    A source whose very first include is one of our headers, H, also proves H: its compile starts with exactly
    H, so when the precompiled header forced before it holds only what H's own closure holds (and not H itself),
    H's code sees just its own closure, as it would alone. When no variant fits H so, the source takes its own
    best one and H is checked alone here."""
    src = u["file"]
    proves = u.get("proves")
    gcc = [u["compiler"]] + u["flags"] + ["-w"] + language(u)
    # The depfile ninja keeps is GCC's closure: what the file really reads.
    gcc_closure = closure_of(gcc + [src], target, depfile)
    chosen, proven = None, None
    if gcc_closure is not None and u["pchs"] and only_includes_before_last_include(src):
        clang = [CLANG] + clang_flags(u["flags"]) + language(u)
        clang_closure, tree = included_by(clang + [src], with_tree=True) or (None, None)
        if clang_closure is not None and comparable(clang_closure) == comparable(gcc_closure - {src}):
            first = first_include_closure(tree) if proves and tree and tree[0] == (1, proves) else None
            fits = []
            for name in u["pchs"]:
                pch_closure = pch_closure_of(out_dir, name)
                if pch_closure is None:
                    continue
                # Forced in before a file that it holds, a header would hide that file's whole text.
                if pch_closure <= gcc_closure and src not in pch_closure:
                    fits.append((name, first is not None and proves not in pch_closure and
                                 pch_closure <= comparable(first)))
            pick = fits[0] if fits else None
            proving = next((f for f in fits if f[1]), None)
            if proving is not None and proving != pick:
                # A smaller header for the source, or the source's best one and the header checked alone on
                # the largest that fits it: whichever parses fewer bytes (a second check also preprocesses
                # the header's closure twice and starts three more programs).
                best, small = (pch_closure_of(out_dir, n) for n in (pick[0], proving[0]))
                if size_of(best - small) <= size_of(comparable(first) - small) + size_of(first) * 0.3 + 200_000:
                    pick = proving
            if pick is not None:
                chosen, proven = os.path.join(out_dir, "checks", "pch", pick[0] + ".pch"), pick[1]
                pch_headers = read_plan(out_dir, "pchs", pick[0])["headers"]
    note = None
    if chosen is not None:
        r = subprocess.run(clang + ["-fsyntax-only", "-include-pch", chosen, src], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        if r.returncode == 0:
            note = f"pch {os.path.basename(chosen)}: {' '.join(pch_headers)}\n"
    if note is None:
        # GCC has the last word, its errors the ones shown. Its compile starts with the first include, so it
        # proves that header too.
        r = subprocess.run(gcc + ["-fsyntax-only", src])
        if r.returncode != 0:
            return r.returncode, None
        if gcc_closure is None:
            return 1, None
        note, proven = ("textual, clang failed\n" if chosen else "textual\n"), True
    if proves:
        if proven:
            note += f"proves {proves}\n"
        else:
            h = dict(u, file=proves, header=True)
            h.pop("proves")
            r, h_note = check_unit(out_dir, h, target, depfile + ".header")
            if r != 0:
                return r, None
            note += f"and alone {proves}: {h_note}"
    return 0, note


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
