#!/usr/bin/env python3
"""Shows check_vb.py failing on doctored copies of the VB module, each with
one fault a hand edit could bring in, and naming the export concerned:

    check_vb_faults.py check_vb.py MODULE.bas Morlune-x86.def morlune.h WORK_DIR
"""
import os
import subprocess
import sys
import tempfile

VBA7 = 'Declare PtrSafe Function {} Lib'
OTHER = 'Public Declare Function {} Lib'


def in_line(start, old, new):
    """Replaces old by new in the one line that contains start."""
    def doctor(text):
        lines = text.split("\r\n")
        hits = [i for i, line in enumerate(lines) if start in line]
        assert len(hits) == 1 and old in lines[hits[0]], (start, old)
        lines[hits[0]] = lines[hits[0]].replace(old, new, 1)
        return "\r\n".join(lines)
    return doctor


def duplicate(start):
    def doctor(text):
        lines = text.split("\r\n")
        i = next(i for i, line in enumerate(lines) if start in line)
        return "\r\n".join(lines[:i + 1] + lines[i:])
    return doctor


# What is done to the module, and what the checker must say.
FAULTS = [
    ("one argument dropped (VBA 7)", in_line(VBA7.format("IPsend"), ", ByVal reserved As Long", ""),
     "[VBA7] IPsend: 4 arguments pop 16 bytes, the export 20"),
    ("one argument dropped (VB6)", in_line(OTHER.format("IPComm"), "ByVal sendLen As Long, ", ""),
     "[other] IPComm: 5 arguments pop 20 bytes, the export 24"),
    ("a buffer passed ByVal As Long", in_line(VBA7.format("IPGetData"), "ByRef reply As Byte", "ByVal reply As Long"),
     "[VBA7] IPGetData: argument 4 'ByVal reply As Long' must be ByRef ... As Byte"),
    ("a buffer passed as a Byte array", in_line(OTHER.format("IPsendBlack"), "ByRef entries As Byte", "entries() As Byte"),
     "[other] IPsendBlack: argument 3 'entries() As Byte' must be ByRef ... As Byte"),
    ("the address passed ByRef", in_line(OTHER.format("ipConnectDevice"), "ByVal ipText As String", "ipText As String"),
     "[other] ipConnectDevice: argument 1 'ipText As String' must be ByVal ... As String"),
    ("a 16-bit Integer for a 32-bit value", in_line(VBA7.format("iPonNet"), "ByVal sock As Long", "ByVal sock As Integer"),
     "[VBA7] iPonNet: argument 3 'ByVal sock As Integer' must be ByVal ... As Long"),
    ("an Alias in the wrong case", in_line(VBA7.format("IPsend"), 'Alias "IPsend"', 'Alias "IPSend"'),
     "[VBA7] IPSend: no such export (the export is IPsend)"),
    ("PtrSafe missing under VBA7", in_line(VBA7.format("ipCloseDevice"), "PtrSafe ", ""),
     "[VBA7] ipCloseDevice: no PtrSafe"),
    ("PtrSafe in the VB6 branch", in_line(OTHER.format("IPSearch"), "Declare Function", "Declare PtrSafe Function"),
     "[other] IPSearch: PtrSafe is a syntax error in VB6 and VBA 6"),
    ("a Sub for a Function", in_line(OTHER.format("IPSetIPAddr"), "Function", "Sub"),
     "[other] IPSetIPAddr: must be a Function ... As Long"),
    ("an export declared twice", duplicate(VBA7.format("IPget")), "[VBA7] IPget: declared 2 times"),
    ("no #If VBA7", lambda text: "\r\n".join(line for line in text.split("\r\n") if not line.startswith("#")),
     "the Declares are not in both branches of #If VBA7"),
    ("LF line ends", lambda text: text.replace("\r\n", "\n"), "a line ends in LF alone; VB6 needs CRLF"),
]


def run(checker, module, def_file, header):
    done = subprocess.run([sys.executable, checker, module, def_file, header], capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def main(argv):
    checker, module, def_file, header, work = argv[1:]
    os.makedirs(work, exist_ok=True)
    with open(module, "rb") as f:
        original = f.read().decode("latin-1")
    failures = 0
    # A directory of the run's own: another run of the suite may be checking beside this one.
    with tempfile.TemporaryDirectory(dir=work) as own:
        for case, (what, doctor, expected) in enumerate([("unchanged", lambda t: t, None)] + FAULTS):
            copy = os.path.join(own, f"case{case}.bas")
            with open(copy, "wb") as f:
                f.write(doctor(original).encode("latin-1"))
            status, output = run(checker, copy, def_file, header)
            good = status == 0 if expected is None else status == 1 and expected in output
            print(("ok   " if good else "FAIL ") + what)
            if not good:
                print(f"  status {status}, wanted {'0' if expected is None else '1 and: ' + expected}")
                print("  " + output.strip().replace("\n", "\n  "))
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
