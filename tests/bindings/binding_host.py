#!/usr/bin/env python3
"""A Python host through bindings/morlune.py, run against the emulator's
default scenario: binding_host.py ADDRESS HELD_PORT (the module on PYTHONPATH, the
library named by MORLUNE_LIBRARY). Prints one line per check and exits 1 if
any failed."""
import sys

import morlune
from morlune import BlackListResult, HeldResult, PresenceResult, ReadResult, WriteResult

failures = 0


def check(what, good):
    global failures
    print(("ok   " if good else "FAIL ") + what)
    failures += 0 if good else 1


def main(address, port):
    lib = morlune.Morlune()
    check("IPSetIPAddr gives 0", lib.ip_set_ip_addr(1, 2, 3) == 0)
    check("IPSearch gives 1", lib.ip_search(7) == 1)

    result, reply = lib.ip_get_data(b"\x01\x10\x00\x00", 16, address)
    check(f"IPGetData: {result!r}", result is ReadResult.DONE)
    check(f"reply {reply.hex(' ')}", len(reply) == 16 and reply[:8] == bytes.fromhex("0011223344556677"))
    result, nothing = lib.ip_get_data(b"\x01\x10\x00\x00", -1, address)
    check(f"IPGetData with a negative length: {result!r}", result is ReadResult.NO_REPLY and nothing == b"")

    result = lib.ip_send_data(b"\x01\x20\x00\x00", bytes.fromhex("DEADBEEF"), address)
    check(f"IPSendData: {result!r}", result is WriteResult.DONE)

    result = lib.ip_send_black(1, [100, 200, 250], address)
    check(f"IPsendBlack: {result!r}", result is BlackListResult.DONE)
    result = lib.ip_send_black(1, [], address)
    check(f"IPsendBlack with no entries: {result!r}", result is BlackListResult.EMPTY_LIST)

    # What the module refuses before the library could misread it.
    for what, call in [
        ("a length beyond 32 bits", lambda: lib.ip_get_data(b"\x01\x10\x00\x00", 1 << 32, address)),
        ("a black-list number beyond 17 bits", lambda: lib.ip_send_black(1, [1 << 17], address)),
        ("address text with a NUL byte", lambda: lib.ip_connect_device(address + "\0junk", port)),
    ]:
        try:
            call()
            check(f"{what} is refused", False)
        except ValueError:
            check(f"{what} is refused", True)

    # Port 0: nothing can listen there, so the connection is refused at once,
    # on the device's own loopback address.
    check("ipConnectDevice gives no socket where nothing listens",
          lib.ip_connect_device(address, 0) == morlune.NO_SOCKET)
    sock = lib.ip_connect_device(address, port)
    check("ipConnectDevice gives a handle", sock != morlune.NO_SOCKET)
    if sock == morlune.NO_SOCKET:
        return 1
    try:
        morlune.no_delay(sock)  # the handle must stay open and usable after this
        result, held = lib.ip_comm(b"\x01\x10\x00\x00\x11", 17, sock)
        check(f"IPComm: {result!r}", result is HeldResult.DONE)
        check("the held reply is the one-shot reply and its checksum",
              held == reply + bytes([sum(reply) % 256]))
        result, _ = lib.ip_comm(b"\x02\x4F", 0, sock)
        check(f"IPComm sending 02 4F: {result!r}", result is HeldResult.DONE)

        result, out = lib.ip_on_net(5, sock)
        check(f"iPonNet: {result!r}", result is PresenceResult.DONE)
        check(f"out {out.hex(' ') if out else out}", out == bytes.fromhex("05010610203005"))
        # -1 is sent as FF and can never match its echo: nothing written.
        result, out = lib.ip_on_net(-1, sock)
        check(f"iPonNet for -1: {result!r}, out {out}", result is PresenceResult.DONE and out is None)

        result, _ = lib.ip_comm(b"", -1, sock)
        check(f"IPComm with a negative length: {result!r}", result is HeldResult.SHORT_REPLY)
    finally:
        check("ipCloseDevice gives 0", lib.ip_close_device(sock) == 0)
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], int(sys.argv[2])))
