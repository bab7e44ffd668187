#!/usr/bin/env python3
"""Builds one language's host over its declarations in bindings/ and runs it
against the emulator through against_sim:

    run_host.py csharp|pascal|python --work DIR --library-dir LIBDIR -- AGAINST_SIM SIM [SIM OPTIONS...]

LIBDIR holds the installed libmorlune.so and libmorlune.so.1. A compiler or
runtime that is not installed is named in one line, and the run exits 77
(skipped).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BINDINGS = os.path.join(HERE, "..", "..", "bindings")
SKIPPED = 77

# language: the programs it needs and the Debian packages that bring them.
TOOLS = {
    "csharp": (["mcs", "mono"], "mono-mcs mono-runtime"),
    "pascal": (["fpc"], "fp-compiler"),
    "python": ([], ""),
}


def build(language, work, libdir):
    """The host's command line and environment, once built."""
    env = dict(os.environ)
    if language == "csharp":
        exe = os.path.join(work, "binding_host.exe")
        compile_ = ["mcs", "-warnaserror", "-nologo", "-out:" + exe,
                    os.path.join(HERE, "binding_host.cs"), os.path.join(BINDINGS, "Morlune.cs")]
        # The declarations keep the Windows name; Mono maps it to the shared object.
        with open(exe + ".config", "w") as f:
            f.write('<configuration>\n  <dllmap dll="Morlune.dll" target="%s"/>\n</configuration>\n'
                    % os.path.join(libdir, "libmorlune.so.1"))
        command = ["mono", exe]
    elif language == "pascal":
        exe = os.path.join(work, "binding_host")
        compile_ = ["fpc", "-vw", "-Sew", "-Fu" + BINDINGS, "-FE" + work, "-FU" + work,
                    "-Fl" + libdir, "-k-rpath=" + libdir, os.path.join(HERE, "binding_host.pas")]
        command = [exe]
    else:
        compile_ = None
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [BINDINGS, env.get("PYTHONPATH")]))
        env["PYTHONDONTWRITEBYTECODE"] = "1"  # nothing written beside the shipped module
        env["MORLUNE_LIBRARY"] = os.path.join(libdir, "libmorlune.so.1")
        command = [sys.executable, os.path.join(HERE, "binding_host.py")]
    if compile_:
        done = subprocess.run(compile_, cwd=work, capture_output=True, text=True)
        if done.returncode != 0:
            print(" ".join(compile_))
            print(done.stdout + done.stderr)
            return None, env
    return command, env


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("language", choices=sorted(TOOLS))
    parser.add_argument("--work", required=True)
    parser.add_argument("--library-dir", required=True)
    words = sys.argv[1:]
    split = words.index("--") if "--" in words else len(words)
    args = parser.parse_args(words[:split])
    runner = words[split + 1:]
    if not runner:
        parser.error("no AGAINST_SIM command after --")

    programs, packages = TOOLS[args.language]
    missing = [p for p in programs if shutil.which(p) is None]
    if missing:
        print(f"skipped: {' and '.join(missing)} not installed (Debian {packages}; scripts/deps.sh installs them)")
        return SKIPPED

    os.makedirs(args.work, exist_ok=True)
    # A directory of the run's own: another run of the suite may be building
    # or running its host beside this one.
    with tempfile.TemporaryDirectory(dir=args.work) as work:
        command, env = build(args.language, work, os.path.abspath(args.library_dir))
        if command is None:
            return 1
        sys.stdout.flush()
        return subprocess.run(runner + ["--"] + command, env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
