#!/usr/bin/env python3
"""The structural check must reject a DLL that a host could not bind as
before: each case spoils one thing in a copy of the built DLL, or in the
export list it is held to.

    pe_check_test.py --arch i386|x86_64 --exports exports.txt [--objdump OBJDUMP]
                     --host linked.exe Morlune.dll
"""
import argparse
import struct
import sys
import unittest

import pefile

import pe_check

DLL = b""
HOST = b""
ARCH = ""
ROWS = []
OBJDUMP = None


def replaced(data, old, new):
    at = data.find(old)
    assert at >= 0 and len(old) == len(new), old
    return data[:at] + new + data[at + len(old):]


def imported_as(data, name, other):
    """A host that imports other in place of name from Morlune.dll."""
    image = pefile.PE(data=data)
    at = next(i.name_offset for e in image.DIRECTORY_ENTRY_IMPORT for i in e.imports
              if i.name == name)
    return data[:at] + other + data[at + len(other):]


def spoil_import(data):
    for name in (b"WSOCK32.DLL\0", b"WSOCK32.dll\0"):
        if name in data:
            return replaced(data, name, b"WS2_32.dll\0\0")
    raise AssertionError("no WSOCK32 import name")


def spoil_fixed_info(field, value):
    def spoil(data):
        at = data.find(struct.pack("<I", 0xFEEF04BD)) + 4 * field  # VS_FIXEDFILEINFO
        return data[:at] + struct.pack("<I", value) + data[at + 4:]
    return spoil


def swap_first_two_ordinals(data):
    image = pefile.PE(data=data)
    at = image.get_offset_from_rva(image.DIRECTORY_ENTRY_EXPORT.struct.AddressOfNameOrdinals)
    first, second = struct.unpack_from("<HH", data, at)
    return data[:at] + struct.pack("<HH", second, first) + data[at + 4:]


def clear_dll_flag(data):
    image = pefile.PE(data=data)
    image.FILE_HEADER.Characteristics &= ~pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_DLL"]
    return bytes(image.write())


def first_ret_pops(name, pops):
    """The first `ret N` of an export's body made to pop other than N."""
    def spoil(data):
        image = pefile.PE(data=data)
        symbol = next(s for s in image.DIRECTORY_ENTRY_EXPORT.symbols if s.name == name)
        arguments = next(a for _, n, a in ROWS if n == name.decode())
        start = image.get_offset_from_rva(symbol.address)
        at = data.index(struct.pack("<BH", 0xC2, 4 * arguments), start)
        return data[:at] + struct.pack("<BH", 0xC2, pops) + data[at + 3:]
    return spoil


CASES = [
    # what is spoilt, how, a phrase the check must report
    ("an export name", lambda d: replaced(d, b"IPget\0", b"IPgot\0"), "exports"),
    ("an undecorated name", lambda d: replaced(d, b"IPComm\0", b"_IPCom\0"), "decorated"),
    ("the ordinal order", swap_first_two_ordinals, "exports"),
    ("the socket DLL imported", spoil_import, "imports"),
    ("the file version", spoil_fixed_info(3, 0x00010007), "file version"),
    ("the product version", spoil_fixed_info(5, 0x00000006), "product version"),
    ("the file OS", spoil_fixed_info(8, 0x00040004), "file OS"),
    ("the file type", spoil_fixed_info(9, 1), "file type"),
    ("the DLL flag", clear_dll_flag, "not marked as a DLL"),
    ("the PE signature", lambda d: replaced(d, b"PE\0\0", b"PX\0\0"), "not a PE image"),
]


def problems(data, rows=None):
    return pe_check.problems(data, ARCH, ROWS if rows is None else rows, OBJDUMP)


class StructuralCheck(unittest.TestCase):
    def test_built_dll_passes(self):
        self.assertEqual(problems(DLL), [])

    def test_other_machine_is_rejected(self):
        other = "x86_64" if ARCH == "i386" else "i386"
        found = pe_check.problems(DLL, other, ROWS)
        self.assertTrue(any("machine" in p for p in found))

    def test_host_binding_other_names_is_rejected(self):
        self.assertEqual(pe_check.host_problems(HOST, ROWS), [])
        for old, new in ((b"IPsend", b"IPsenD"), (b"IPComm", b"IPCom@")):
            with self.subTest(name=old):
                self.assertTrue(pe_check.host_problems(imported_as(HOST, old, new), ROWS))

    def test_each_spoilt_copy_is_rejected(self):
        for what, spoil, phrase in CASES:
            with self.subTest(spoilt=what):
                found = problems(spoil(DLL))
                self.assertTrue(any(phrase in p for p in found), found)

    def test_list_other_than_the_dll_is_rejected(self):
        def changed(name, **change):
            return [(change.get("ordinal", o), n, change.get("arguments", a)) if n == name
                    else (o, n, a) for o, n, a in ROWS]
        cases = [("a name left out", [r for r in ROWS if r[1] != "IPsend"], "exports"),
                 ("another ordinal", changed("IPget", ordinal=12), "exports")]
        if ARCH == "i386" and OBJDUMP:
            cases.append(("another argument count", changed("IPSearch", arguments=2),
                          "IPSearch: ret pops [4] bytes, expected 8"))
        for what, rows, phrase in cases:
            with self.subTest(listed=what):
                found = problems(DLL, rows)
                self.assertTrue(any(phrase in p for p in found), found)

    def test_export_popping_other_than_its_arguments_is_rejected(self):
        if ARCH != "i386" or not OBJDUMP:
            self.skipTest("only x86 callees pop their arguments, read with a disassembler")
        for name, pops, phrase in ((b"IPComm", 20, "IPComm: ret pops [20, 24]"),
                                   (b"ipConnectDevice", 0, "ipConnectDevice: ret pops [0]")):
            with self.subTest(export=name, pops=pops):
                found = problems(first_ret_pops(name, pops)(DLL))
                self.assertTrue(any(phrase in p for p in found), found)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--arch", choices=sorted(pe_check.MACHINES), required=True)
    parser.add_argument("--exports", required=True)
    parser.add_argument("--objdump")
    parser.add_argument("--host", required=True)
    parser.add_argument("dll")
    args, rest = parser.parse_known_args()
    ARCH = args.arch
    ROWS = pe_check.read_exports(args.exports)
    OBJDUMP = args.objdump
    with open(args.dll, "rb") as file:
        DLL = file.read()
    with open(args.host, "rb") as file:
        HOST = file.read()
    unittest.main(argv=[sys.argv[0]] + rest)
