#!/usr/bin/env python3
"""Checks a VB module's Declare statements against the DLL's exports:

    check_vb.py MODULE.bas Morlune-x86.def morlune.h

In each branch of the module's #If VBA7 (VBA 7, and VB6 or VBA 6):
every export of the decorated .def declared exactly once, by its exact name
(the Alias, or the Declare's name when there is no Alias), in Morlune.dll, as
a Function returning Long; its argument count times 4 equal to the .def's @N;
each argument as the header types it: a 32-bit value ByVal As Long, const
char* ByVal As String, any other pointer ByRef As Byte. PtrSafe on every
Declare of the VBA7 branch and on none of the other, since VB6 and VBA 6 do
not know the word. The file must have CRLF line ends, as VB6 reads it.

Prints one line per fault, naming the export, and exits 1 when there is any.
"""
import re
import sys

DECLARE = re.compile(
    r"^(?:(?:Public|Private)\s+)?Declare\s+(?P<ptrsafe>PtrSafe\s+)?(?P<kind>Function|Sub)\s+(?P<name>\w+)"
    r"\s+Lib\s+\"(?P<lib>[^\"]*)\"(?:\s+Alias\s+\"(?P<alias>[^\"]*)\")?"
    r"\s*\((?P<args>.*)\)(?:\s+As\s+(?P<result>\w+))?\s*$",
    re.IGNORECASE)
ARGUMENT = re.compile(r"^(?:(?P<passing>ByVal|ByRef)\s+)?(?P<name>\w+)(?P<array>\(\))?\s+As\s+(?P<type>\w+)$",
                      re.IGNORECASE)
PROTOTYPE = re.compile(r"MORLUNE_API\s+int32_t\s+MORLUNE_CALL\s+(\w+)\s*\(([^)]*)\)\s*;")
PASSING = {"byval": "ByVal", "byref": "ByRef"}
DEF_ROW = re.compile(r"^\s*(\w+)@(\d+)\s+@(\d+)\s*$")


def read_def(path):
    exports = {}
    with open(path) as f:
        for line in f:
            m = DEF_ROW.match(line)
            if m:
                exports[m.group(1)] = int(m.group(2))
    return exports


def read_header(path):
    """name: the VB form each argument must take, in order."""
    with open(path) as f:
        text = f.read()
    forms = {}
    for name, params in PROTOTYPE.findall(text):
        wanted = []
        for param in params.split(","):
            param = " ".join(param.split())
            if "*" not in param:
                wanted.append(("ByVal", "Long"))
            elif re.match(r"^const char\s*\*", param):
                wanted.append(("ByVal", "String"))
            else:
                wanted.append(("ByRef", "Byte"))
        forms[name] = wanted
    return forms


def logical_lines(raw):
    """The module's lines with continuations joined and comments dropped."""
    lines, pending = [], ""
    for line in raw.split("\n"):
        line = line.rstrip("\r")
        if not pending and line.lstrip().startswith("'"):
            continue
        if line.endswith(" _"):
            pending += line[:-2] + " "
            continue
        lines.append((pending + line).strip())
        pending = ""
    return lines


def branches(lines):
    """Declare lines per branch: 'VBA7' and 'other' inside #If VBA7, or 'all'."""
    found = {}
    branch = "all"
    for line in lines:
        words = line.split()
        if re.match(r"^#If\s+VBA7\s+Then$", line, re.IGNORECASE):
            branch = "VBA7"
        elif words[:1] and words[0].lower() == "#else":
            branch = "other"
        elif re.match(r"^#End\s+If$", line, re.IGNORECASE):
            branch = "all"
        elif re.search(r"\bDeclare\b", line, re.IGNORECASE):
            found.setdefault(branch, []).append(line)
    if "all" in found and len(found) > 1:
        # Declares outside the #If count in both of its branches.
        for key in ("VBA7", "other"):
            found.setdefault(key, []).extend(found["all"])
        del found["all"]
    return found


def check(module, exports, forms):
    faults = []
    with open(module, "rb") as f:
        raw = f.read().decode("latin-1")
    if re.search(r"(?<!\r)\n", raw):
        faults.append(f"{module}: a line ends in LF alone; VB6 needs CRLF")
    found = branches(logical_lines(raw))
    if sorted(found) != ["VBA7", "other"]:
        faults.append(f"{module}: the Declares are not in both branches of #If VBA7 Then ... #Else ... #End If")
    for branch, lines in sorted(found.items()):
        seen = {}
        for line in lines:
            m = DECLARE.match(line)
            if not m:
                faults.append(f"[{branch}] unreadable Declare: {line}")
                continue
            name = m.group("alias") or m.group("name")
            where = f"[{branch}] {name}"
            if name not in exports:
                near = [e for e in exports if e.lower() == name.lower()]
                faults.append(f"{where}: no such export" + (f" (the export is {near[0]})" if near else ""))
                continue
            seen[name] = seen.get(name, 0) + 1
            if m.group("lib") != "Morlune.dll":
                faults.append(f"{where}: Lib \"{m.group('lib')}\", not \"Morlune.dll\"")
            if m.group("kind").lower() != "function" or (m.group("result") or "").lower() != "long":
                faults.append(f"{where}: must be a Function ... As Long")
            if branch == "VBA7" and not m.group("ptrsafe"):
                faults.append(f"{where}: no PtrSafe (64-bit Office would not compile the project)")
            if branch == "other" and m.group("ptrsafe"):
                faults.append(f"{where}: PtrSafe is a syntax error in VB6 and VBA 6")
            args = [a.strip() for a in m.group("args").split(",")] if m.group("args").strip() else []
            if len(args) * 4 != exports[name]:
                faults.append(f"{where}: {len(args)} arguments pop {len(args) * 4} bytes, the export {exports[name]}")
            for i, (arg, wanted) in enumerate(zip(args, forms.get(name, []))):
                a = ARGUMENT.match(arg)
                # VB passes ByRef when nothing is said.
                got = (PASSING[(a.group("passing") or "ByRef").lower()], a.group("type").capitalize()) \
                    if a and not a.group("array") else None
                if got != wanted:
                    faults.append(f"{where}: argument {i + 1} '{arg}' must be {wanted[0]} ... As {wanted[1]}")
        for name in exports:
            count = seen.get(name, 0)
            if count != 1:
                faults.append(f"[{branch}] {name}: declared {count} times")
    return faults


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    module, def_file, header = argv[1:]
    exports = read_def(def_file)
    forms = read_header(header)
    if sorted(exports) != sorted(forms):
        print(f"{def_file} and {header} name different exports", file=sys.stderr)
        return 2
    faults = check(module, exports, forms)
    for fault in faults:
        print(fault)
    if not faults:
        print(f"{module}: every export declared once per branch, as {def_file} and {header} say")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
