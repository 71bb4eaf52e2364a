#!/usr/bin/env python3
"""scripts/include_check.py on a small tree: the files that compile only thanks to a header forced in first, or
to an include their includer made, must fail; the others pass, the clean ones through a precompiled header."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

root = os.path.realpath(sys.argv[1])
tool = os.path.join(root, "scripts", "include_check.py")
fixtures = os.path.join(os.path.dirname(os.path.realpath(__file__)), "fixtures")

work = tempfile.mkdtemp(prefix="tavrin-include-check-")
try:
    tree = os.path.join(work, "tree")
    shutil.copytree(fixtures, tree)
    src = os.path.join(tree, "src")
    # Settings of ours that most files are built without: one that no precompiled header's file names, and
    # one that a header in a variant reads.
    settings = {"clean.cpp": " -DTAVRIN_FIXTURE_OTHER=1",
                "sets_a_setting_its_variant_reads.cpp": " -DTAVRIN_FIXTURE_SETTING=1"}
    commands = [{"directory": work, "file": os.path.join(src, f),
                 "command": f"clang++-19 -std=c++23{settings.get(f, '')} -I{src} -o {f}.o -c {os.path.join(src, f)}"}
                for f in sorted(os.listdir(src)) if f.endswith(".cpp")]
    with open(os.path.join(work, "compile_commands.json"), "w") as f:
        json.dump(commands, f)
    out = os.path.join(work, "out")
    env = dict(os.environ, TAVRIN_INCLUDE_CHECK_MIN_FILES="1")
    subprocess.run([sys.executable, tool, "plan", os.path.join(work, "compile_commands.json"), out, src], env=env,
                   check=True)
    run = subprocess.run(["ninja", "-C", out, "-f", "includes.ninja", "-k", "0", "-j", "4"], env=env,
                         capture_output=True, text=True)
    failed = sorted(re.findall(r"^FAILED: checks/ok/\S*?_src_(\S+)", run.stdout, re.M))
    # A header first included by a source is proven by that source's check, a borrowing one failing there.
    expected = ["code_before_its_include.hpp", "includes_a_borrower_first.cpp", "needs_its_includer.hpp",
                "outside_its_closure.cpp", "used_before_its_include.cpp"]
    problems = []
    if run.returncode == 0 or failed != expected:
        problems.append(f"failed {failed}, expected {expected}")
    # The clean files went through a precompiled header, the source with JSON through one that holds it, and
    # the clean header, first included by a clean source, was proven there instead of compiled alone.
    passed = {p.split("_src_")[-1]: open(os.path.join(out, "checks", "ok", p)).read()
              for p in os.listdir(os.path.join(out, "checks", "ok")) if "." in p}
    for name, json_in_it in [("clean.cpp", True), ("includes_first.cpp", False)]:
        text = passed.get(name, "(not passed)")
        if not text.startswith("pch ") or ("nlohmann/json.hpp" in text.split("\n")[0]) != json_in_it:
            problems.append(f"{name} passed as {text.strip()!r}")
    # One of our headers in a variant serves a source that includes it, never that header's own check.
    if "core/error.hpp" not in passed.get("takes_an_own_variant.cpp", "").split("\n")[0]:
        problems.append(f"takes_an_own_variant.cpp passed as {passed.get('takes_an_own_variant.cpp')!r}")
    # A variant whose header reads a setting the file sets otherwise would hand it another header's text.
    setting = passed.get("sets_a_setting_its_variant_reads.cpp", "(not passed)")
    if not setting.startswith("pch ") or "core/error.hpp" in setting.split("\n")[0]:
        problems.append(f"sets_a_setting_its_variant_reads.cpp passed as {setting!r}")
    own = passed.get("core_error.hpp", "")
    if not own.startswith("pch ") or "core/error.hpp" in own:
        problems.append(f"core/error.hpp passed as {passed.get('core_error.hpp')!r}")
    if "clean.hpp" in passed or f"proves {os.path.join(src, 'clean.hpp')}" not in passed.get("includes_first.cpp", ""):
        problems.append(f"clean.hpp was not proven by includes_first.cpp: {passed.get('clean.hpp')!r}")
    # The compiler's own words name what is missing.
    if "vector" not in run.stdout:
        problems.append("no error names the missing vector")
    if problems:
        print(run.stdout[-4000:])
        print("\n".join(problems))
        sys.exit(1)
    print("include check: the faulty files failed, the clean ones passed through their precompiled headers")
finally:
    shutil.rmtree(work, ignore_errors=True)
