#!/usr/bin/env python3
"""Checks the shape of a built Morlune.dll without running it.

    pe_check.py --arch i386|x86_64 --exports exports.txt [--objdump OBJDUMP]
                [--host linked.exe]... Morlune.dll

What a host binds to is read from the file itself, so that it holds even where
the DLL cannot run: a DLL image for the machine, the export directory (the
listed names at their ordinals, undecorated), the DLLs it imports, and the
version resource. For i386, given the disassembler, each export's body must
end in `ret N` popping 4 bytes per listed argument, as __stdcall callers
expect. Each host given, linked with an import library, must bind the plain
names. Exit status 0 when all holds; each problem is printed.
"""
import argparse
import re
import subprocess
import sys
import tempfile

import pefile

IMPORTS = {"kernel32.dll", "wsock32.dll", "msvcrt.dll"}
VERSION = (1, 0, 1, 6)
MACHINES = {"i386": (0x014C, 0x010B), "x86_64": (0x8664, 0x020B)}  # machine, optional magic

VFT_DLL = 2
VOS__WINDOWS32 = 4


def read_exports(path):
    """The export list: (ordinal, name, argument count) per row."""
    rows = []
    with open(path, encoding="ascii") as file:
        for line in file:
            if line.strip() and not line.startswith("#"):
                ordinal, name, arguments = line.split()
                rows.append((int(ordinal), name, int(arguments)))
    return rows


def parse(data):
    return pefile.PE(data=data, fast_load=False)


def split(ms, ls):
    return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


def version_problems(image):
    infos = getattr(image, "VS_FIXEDFILEINFO", None)
    if not infos:
        return ["no version resource"]
    info = infos[0]
    found = []
    file_version = split(info.FileVersionMS, info.FileVersionLS)
    product_version = split(info.ProductVersionMS, info.ProductVersionLS)
    if file_version != VERSION:
        found.append(f"file version {file_version}, expected {VERSION}")
    if product_version != VERSION:
        found.append(f"product version {product_version}, expected {VERSION}")
    if info.FileType != VFT_DLL:
        found.append(f"file type {info.FileType}, expected a DLL ({VFT_DLL})")
    if info.FileOS != VOS__WINDOWS32:
        found.append(f"file OS {info.FileOS:#x}, expected 32-bit Windows ({VOS__WINDOWS32})")
    return found


def export_table(image):
    directory = getattr(image, "DIRECTORY_ENTRY_EXPORT", None)
    if directory is None:
        return None, [], 0
    name = image.get_string_at_rva(directory.struct.Name).decode("ascii", "replace")
    table = [(s.name.decode("ascii", "replace") if s.name else None, s.ordinal)
             for s in directory.symbols if s.name]
    return name, table, directory.struct.NumberOfFunctions


def returns(path, objdump, start, stop):
    """The `ret` instructions of the code from start up to the next symbol or
    stop (virtual addresses): each as the number of bytes it pops."""
    listing = subprocess.run(
        [objdump, "-d", "--no-show-raw-insn", f"--start-address={start:#x}",
         f"--stop-address={stop:#x}", path],
        capture_output=True, check=True).stdout.decode("ascii", "replace")
    popped = []
    in_body = False
    for line in listing.splitlines():
        if re.match(r"^[0-9a-f]+ <.*>:$", line):
            if in_body:
                break  # the next function begins
            in_body = True
            continue
        match = re.search(r"\tret[lw]?\s*(\$0x([0-9a-f]+))?\s*$", line)
        if match:
            popped.append(int(match.group(2), 16) if match.group(1) else 0)
    return popped


def stack_problems(data, image, rows, objdump):
    """Every export must pop 4 bytes per argument, on each of its returns."""
    directory = getattr(image, "DIRECTORY_ENTRY_EXPORT", None)
    if directory is None:
        return []
    base = image.OPTIONAL_HEADER.ImageBase
    text_end = max(s.VirtualAddress + s.Misc_VirtualSize for s in image.sections)
    addresses = sorted({s.address for s in directory.symbols})
    by_ordinal = {s.ordinal: s.address for s in directory.symbols}
    found = []
    with tempfile.NamedTemporaryFile(suffix=".dll") as copy:
        copy.write(data)
        copy.flush()
        for ordinal, name, arguments in rows:
            if ordinal not in by_ordinal:
                continue  # already reported with the export table
            start = by_ordinal[ordinal]
            stop = next((a for a in addresses if a > start), text_end)
            found += ret_problems(returns(copy.name, objdump, base + start, base + stop),
                                  name, arguments)
    return found


def ret_problems(popped, name, arguments):
    expected = 4 * arguments
    if not popped:
        return [f"{name}: no ret found in its body"]
    if any(n != expected for n in popped):
        return [f"{name}: ret pops {sorted(set(popped))} bytes, "
                f"expected {expected} ({arguments} arguments)"]
    return []


def problems(data, arch, rows, objdump=None):
    """Every way in which the image differs from the shipped shape."""
    try:
        image = parse(data)
    except pefile.PEFormatError as error:
        return [f"not a PE image: {error}"]
    found = []
    machine, magic = MACHINES[arch]
    if image.FILE_HEADER.Machine != machine:
        found.append(f"machine {image.FILE_HEADER.Machine:#06x}, expected {machine:#06x} ({arch})")
    if image.OPTIONAL_HEADER.Magic != magic:
        found.append(f"optional header magic {image.OPTIONAL_HEADER.Magic:#06x}, "
                     f"expected {magic:#06x}")
    if not image.FILE_HEADER.IMAGE_FILE_DLL:
        found.append("not marked as a DLL")

    expected = [(name, ordinal) for ordinal, name, _ in rows]
    name, table, functions = export_table(image)
    if name != "Morlune.dll":
        found.append(f"export directory names the module {name!r}")
    if table != expected:
        found.append(f"exports {table}, expected {expected}")
    if functions != len(expected):
        found.append(f"{functions} entries in the export address table, expected {len(expected)}")
    decorated = [n for n, _ in table if n.startswith("_") or "@" in n]
    if decorated:
        found.append(f"decorated export names {decorated}")

    dlls = [entry.dll.decode("ascii", "replace")
            for entry in getattr(image, "DIRECTORY_ENTRY_IMPORT", [])]
    if {d.lower() for d in dlls} != IMPORTS or len(dlls) != len(IMPORTS):
        found.append(f"imports {dlls}, expected KERNEL32.dll, WSOCK32.dll, msvcrt.dll")

    found += version_problems(image)
    if arch == "i386" and objdump:
        found += stack_problems(data, image, rows, objdump)
    return found


def host_problems(data, rows):
    """A host linked with an import library must bind the plain names."""
    try:
        image = parse(data)
    except pefile.PEFormatError as error:
        return [f"unreadable host image: {error}"]
    names = sorted(
        (i.name.decode("ascii", "replace") if i.name else f"#{i.ordinal}")
        for entry in getattr(image, "DIRECTORY_ENTRY_IMPORT", [])
        if entry.dll.decode("ascii", "replace").lower() == "morlune.dll"
        for i in entry.imports)
    expected = sorted(name for _, name, _ in rows)
    return [] if names == expected else [f"host imports {names} from Morlune.dll"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", choices=sorted(MACHINES), required=True)
    parser.add_argument("--exports", required=True, help="the export list")
    parser.add_argument("--objdump", help="the target's objdump, to read each export's ret")
    parser.add_argument("--host", action="append", default=[],
                        help="a host linked with an import library, to check too")
    parser.add_argument("dll")
    args = parser.parse_args()
    rows = read_exports(args.exports)
    with open(args.dll, "rb") as file:
        found = problems(file.read(), args.arch, rows, args.objdump)
    for host in args.host:
        with open(host, "rb") as file:
            found += [f"{host}: {p}" for p in host_problems(file.read(), rows)]
    for problem in found:
        print("FAILED:", problem)
    print(f"{args.dll}: " + ("as shipped" if not found else f"{len(found)} problems"))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
