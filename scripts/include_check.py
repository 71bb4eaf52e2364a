#!/usr/bin/env python3
"""The include check's planner and its steps (scripts/include-check runs them through ninja).

Every source compiles alone, and so does every own header: a header is checked on its own includes too, since a
file that includes it after others would lend it theirs. A header that is some source's very first include is
proven by that source's check, which starts with exactly that header, and is not compiled a second time. A check
compiles for syntax only, with clang, the compiler the check is configured with. One preprocessing of the file
gives both ninja's depfile (-M) and the files it really opens, as a tree (-H). Where that closure holds every
header of one of a few precompiled headers of standard, JSON, Asio, fmt and GoogleTest headers and of our own
most-included headers, that header goes first: the file's own code then sees the declarations it would see anyway,
and each own header it reaches is proven on its own. Where the file has anything but includes before its last
include, or where no variant fits, or where the compile with one fails, the file compiles textually, which has the
last word and whose errors are the ones shown. X11, GLib, Leptonica and Tesseract headers stay out of every
precompiled header: their macros depend on the order they come in.

  include_check.py plan COMPILE_COMMANDS OUT_DIR ROOT...   writes OUT_DIR/includes.ninja and its plan
  include_check.py pch OUT_DIR NAME                        builds one precompiled header
  include_check.py check OUT_DIR ID                        checks one file
"""
import marshal
import os
import sys

# The planner's modules: each check is a python start of its own, and these would double its cost.
if len(sys.argv) > 1 and sys.argv[1] == "plan":
    import hashlib
    import json
    import re
    import shlex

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
    # GCC-only options a compile command may still carry; warnings are off in any case.
    return [f for f in flags if not f.startswith("--param") and f != "-Wno-subobject-linkage"] + CLANG_EXTRA


def key_of(flags):
    # A precompiled header serves only compiles of the very same macros and language settings: clang accepts
    # a macro the header was built without, and one it was built with but the file is not, silently.
    kept = sorted(f for f in flags if (f.startswith(("-D", "-U", "-std=", "-f")) or f == "-pthread") and not f.startswith("-fdebug-prefix-map"))
    return hashlib.sha1("\0".join(kept).encode()).hexdigest()[:12]


def own_macro(flag):
    return flag.startswith(("-DTAVRIN_", "-UTAVRIN_"))


def macro_name(flag):
    return flag[2:].split("=", 1)[0]


def write_if_changed(path, data):
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def plan_path(out_dir, kind, name):
    return os.path.join(out_dir, "checks", "plan", kind, name + ".plan")


def read_plan(out_dir, kind, name):
    with open(plan_path(out_dir, kind, name), "rb") as f:
        return marshal.load(f)


def run(cmd, quiet=False, stderr_to=None):
    """The command's exit code; its output shown unless quiet, its errors into stderr_to when given."""
    actions = []
    if quiet:
        actions.append((os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0))
        if stderr_to is None:
            actions.append((os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0))
    if stderr_to is not None:
        actions.append((os.POSIX_SPAWN_OPEN, 2, stderr_to, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644))
    pid = os.posix_spawnp(cmd[0], cmd, os.environ, file_actions=actions)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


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
    # Our own build settings (-DTAVRIN_...) differ from library to library, each in only a few files; a
    # precompiled header serves files whatever they set, so long as no file of its closure names one that
    # differs (checked where it is built).
    by_key = {}
    for u in units.values():
        u["key"] = key_of([f for f in u["flags"] if not own_macro(f)])
        by_key.setdefault(u["key"], []).append(u)
    pchs = {}
    for key, us in by_key.items():
        if len(us) < MIN_FILES_FOR_PCH:
            continue
        common = {}
        for u in us:
            s = tuple(sorted(f for f in u["flags"] if own_macro(f)))
            common[s] = common.get(s, 0) + 1
        settings = max(common, key=lambda s: (common[s], -len(s)))
        rep = next((u for u in us if not u["header"] and tuple(sorted(f for f in u["flags"] if own_macro(f))) == settings),
                   us[0])
        differing = set()
        for u in us:
            u["differing_macros"] = sorted(macro_name(f) for f in set(u["flags"]) ^ set(rep["flags"]) if own_macro(f))
            differing.update(u["differing_macros"])
        test = any(f.startswith("-DGTEST_") for f in rep["flags"])
        # The precompiled headers are clang's: another compiler's files check textually.
        if "clang" not in os.path.basename(rep["compiler"]):
            continue
        for i, headers in enumerate(VARIANTS_TEST if test else VARIANTS_SRC):
            if all(h not in OWN_IN_VARIANTS or find_include(h, False, rep["file"], rep["flags"]) for h in headers):
                pchs[f"{key}-{i}"] = {"key": key, "headers": headers, "flags": rep["flags"],
                                      "compiler": rep["compiler"], "differing_macros": sorted(differing)}
    ids = {}
    for u in sorted(units.values(), key=lambda u: u["file"]):
        rel = u["file"].lstrip("/").replace("/", "_")
        ids[rel] = u
        u["pchs"] = [n for n, p in pchs.items() if p["key"] == u["key"]]
        # Read here, once: the plan is made afresh before every run, and a changed file reruns its check.
        u["only_includes_first"] = only_includes_before_last_include(u["file"])
    # One small plan file a step: each step reads only its own.
    for kind, items in (("units", ids), ("pchs", pchs)):
        os.makedirs(os.path.join(out_dir, "checks", "plan", kind), exist_ok=True)
        for name, item in items.items():
            write_if_changed(plan_path(out_dir, kind, name), marshal.dumps(item))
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
        lines += [f"build checks/pch/{name}.pch: pch | {esc(tool)} checks/plan/pchs/{name}.plan", f"  name = {name}"]
    for i, u in ids.items():
        if "proven_by" in u:
            continue
        deps = " ".join(f"checks/pch/{n}.pch" for n in u["pchs"])
        lines += [f"build checks/ok/{i}: check {esc(u['file'])} | {esc(tool)} checks/plan/units/{i}.plan {deps}",
                  f"  id = {i}",
                  f"  file = {u['file']}"]
    lines += ["", "default " + " ".join(f"checks/ok/{i}" for i, u in ids.items() if "proven_by" not in u), ""]
    with open(os.path.join(out_dir, "includes.ninja.tmp"), "w") as f:
        f.write("\n".join(lines))
    os.replace(os.path.join(out_dir, "includes.ninja.tmp"), os.path.join(out_dir, "includes.ninja"))
    return 0


def preprocess(cmd, target, depfile):
    """One preprocessing of the file: ninja's depfile (-M) and the files it really opens with their tree (-H),
    or None when it fails (the compile will say why). The depfile also names every file a __has_include
    found, which no declaration comes from; so the closure is -H's."""
    tree_file = depfile + ".tree"
    if run(cmd + ["-M", "-MT", target, "-MF", depfile, "-H"], quiet=True, stderr_to=tree_file) != 0:
        os.unlink(tree_file)
        return None
    files, tree = set(), []
    with open(tree_file, errors="replace") as f:
        for line in f:
            depth = len(line) - len(line.lstrip("."))
            if depth and line[depth:depth + 1] == " ":
                path = os.path.realpath(line[depth + 1:].rstrip("\n"))
                files.add(path)
                tree.append((depth, path))
    os.unlink(tree_file)
    return files, tree


def language(unit):
    return ["-x", "c++"] if unit["header"] else []


ORDER_DEPENDENT = r"^/usr/include/(X11|glib-2\.0|leptonica|tesseract)/|^/usr/lib/[^/]+/glib-2\.0/"


def run_pch(out_dir, name):
    p = read_plan(out_dir, "pchs", name)
    base = os.path.join(out_dir, "checks", "pch", name)
    os.makedirs(os.path.dirname(base), exist_ok=True)
    with open(base + ".hpp", "w") as f:
        f.write("".join(f"#include <{h}>\n" for h in p["headers"]))
    cmd = [p["compiler"]] + clang_flags(p["flags"])
    for stale in (base + ".closure", base + ".macros"):
        if os.path.exists(stale):
            os.unlink(stale)
    # One of our headers in it may fail to compile: the files go without this variant then, and that header's
    # own check (or its source's) says what is wrong.
    pre = preprocess(cmd + ["-x", "c++-header", base + ".hpp"], f"checks/pch/{name}.pch", base + ".pch.d")
    if pre is None:
        print(f"include check: the precompiled header {name} ({' '.join(p['headers'])}) does not preprocess; "
              "no file takes it", file=sys.stderr)
        return 0
    closure = pre[0]
    closure.discard(os.path.realpath(base + ".hpp"))
    import re
    order_dependent = [f for f in closure if re.search(ORDER_DEPENDENT, f)]
    if order_dependent:
        print(f"include check: the precompiled header {name} reaches {order_dependent[0]}, whose macros depend on "
              "what comes before it; take the header that brings it out of the variant", file=sys.stderr)
        return 1
    if run(cmd + ["-x", "c++-header", "-fpch-instantiate-templates", base + ".hpp", "-o", base + ".pch"],
           quiet=True) != 0:
        print(f"include check: the precompiled header {name} ({' '.join(p['headers'])}) does not compile; "
              "no file takes it", file=sys.stderr)
        return 0
    # The settings of ours that some of its files set otherwise and that the header's own files name: those
    # files go without it.
    named = set()
    for path in closure:
        if not p["differing_macros"] or set(p["differing_macros"]) <= named:
            break
        try:
            text = open(path, errors="replace").read()
        except OSError:
            named.update(p["differing_macros"])
            break
        named.update(m for m in p["differing_macros"] if m in text)
    with open(base + ".macros", "w") as f:
        f.write("\n".join(sorted(named)))
    with open(base + ".closure", "w") as f:
        f.write("\n".join(sorted(closure)))
    return 0


INCLUDE = r'^\s*#\s*include\b'
ALLOWED_BEFORE = r'^\s*(#\s*(include|pragma\s+once|if|ifdef|ifndef|elif|else|endif)\b|$)'


def only_includes_before_last_include(path, guard_ok=True):
    """True when nothing but comments, includes, conditionals and an include guard comes before the last
    include: then forcing a header in before the first one changes what no own line sees."""
    lines = strip_comments(open(path, errors="replace").read())
    last = max((i for i, l in enumerate(lines) if re.match(INCLUDE, l)), default=-1)
    guard = None
    for i, l in enumerate(lines[:last]):
        m = re.match(r"^\s*#\s*ifndef\s+(\w+)\s*$", l)
        if m and guard is None:
            guard = m.group(1)
            continue
        d = re.match(r"^\s*#\s*define\s+(\w+)\s*$", l)
        if d and guard is not None and d.group(1) == guard:
            continue
        if not re.match(ALLOWED_BEFORE, l):
            return False
    return True


def pch_closure_of(out_dir, name, differing_macros=()):
    """The files the precompiled header holds; None when it was not built, or when its files name one of our
    settings that the file sets otherwise than it was built with."""
    base = os.path.join(out_dir, "checks", "pch", name)
    try:
        if differing_macros and set(differing_macros) & set(open(base + ".macros").read().split("\n")):
            return None
        return set(open(base + ".closure").read().split("\n")) - {""}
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
    cmd = [u["compiler"]] + clang_flags(u["flags"]) + language(u)
    chosen, proven, preprocessed = None, None, False
    if u["pchs"] and u["only_includes_first"]:
        # The closure is taken from the very compiler that then checks the file, so a header forced first
        # brings nothing the file's own compile would not open.
        pre = preprocess(cmd + [src], target, depfile)
        if pre is None:
            return run(cmd + ["-fsyntax-only", src]) or 1, None
        closure, tree = pre
        preprocessed = True
        first = first_include_closure(tree) if proves and tree and tree[0] == (1, proves) else None
        fits = []
        for name in u["pchs"]:
            pch_closure = pch_closure_of(out_dir, name, u.get("differing_macros", ()))
            if pch_closure is None:
                continue
            # Forced in before a file that it holds, a header would hide that file's whole text.
            if pch_closure <= closure and src not in pch_closure:
                fits.append((name, first is not None and proves not in pch_closure and pch_closure <= first))
        pick = fits[0] if fits else None
        proving = next((f for f in fits if f[1]), None)
        if proving is not None and proving != pick:
            # A smaller header for the source, or the source's best one and the header checked alone on
            # the largest that fits it: whichever parses fewer bytes (a second check also preprocesses
            # the header's closure once more and starts two more compiles).
            best, small = (pch_closure_of(out_dir, n) for n in (pick[0], proving[0]))
            if size_of(best - small) <= size_of(first - small) + size_of(first) * 0.3 + 200_000:
                pick = proving
        if pick is not None:
            chosen, proven = os.path.join(out_dir, "checks", "pch", pick[0] + ".pch"), pick[1]
            pch_headers = read_plan(out_dir, "pchs", pick[0])["headers"]
    note = None
    if chosen is not None:
        if run(cmd + ["-fsyntax-only", "-include-pch", chosen, src], quiet=True) == 0:
            note = f"pch {os.path.basename(chosen)}: {' '.join(pch_headers)}\n"
    if note is None:
        # The textual compile has the last word, its errors the ones shown. It starts with the first include, so
        # it proves that header too; it writes ninja's depfile itself where no preprocessing came before.
        deps = [] if preprocessed else ["-MD", "-MT", target, "-MF", depfile]
        r = run(cmd + ["-fsyntax-only"] + deps + [src])
        if r != 0:
            return r, None
        note, proven = ("textual, with the precompiled header failed\n" if chosen else "textual\n"), True
    if proves:
        if proven:
            note += f"proves {proves}\n"
        else:
            # Its first include proves only a header with nothing but includes before its last one.
            h = dict(u, file=proves, header=True, only_includes_first=True)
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
