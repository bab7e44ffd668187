"""Morlune for Python: the eleven exports over ctypes, bytes in and bytes out.

    import morlune
    lib = morlune.Morlune()                    # or Morlune("C:/kit/bin/Morlune.dll")
    result, reply = lib.ip_get_data(b"\\x01\\x10\\x00\\x00", 16, "192.0.2.10")
    if result == morlune.ReadResult.DONE:
        print(reply.hex(" "))

The library is Morlune.dll on Windows and libmorlune.so.1 elsewhere, unless
a path is given, or the MORLUNE_LIBRARY environment variable names one. On
32-bit Windows the exports are stdcall and are loaded with WinDLL; a 32-bit
DLL needs a 32-bit Python. Standard library only.

The methods make the buffers the library needs, the spare checksum bytes
included, so a caller never hands it too short a buffer. The raw exports,
with their argument types set, are on `Morlune.raw`.
"""
import ctypes
import enum
import os
import socket
import sys

__all__ = [
    "Morlune", "NO_SOCKET", "ReadResult", "WriteResult", "BlackListResult",
    "HeldResult", "HeldSendResult", "PresenceResult", "no_delay",
]

NO_SOCKET = -1
"""What ipConnectDevice returns when its one connection attempt failed."""


class ReadResult(enum.IntEnum):
    """IPGetData."""
    DONE = 0            # reply received, checksum right, acknowledged
    NO_CONNECTION = 1   # no connection in two attempts
    NO_REPLY = 2        # command not sent whole, no reply byte, or a negative length
    SHORT_REPLY = 3     # the reply stopped early
    BAD_CHECKSUM = 4    # the reply is complete but its checksum is wrong


class WriteResult(enum.IntEnum):
    """IPSendData."""
    DONE = 0            # acknowledged with 02 4F, or no acknowledgement due
    NO_CONNECTION = 1   # no connection, or the device closed instead of answering
    SEND_FAILED = 2     # a send or the answer's read failed, or a negative length
    NO_ANSWER = 3       # no answer within the wait, or only one byte
    WRONG_ANSWER = 4    # two bytes that are not 02 4F


class BlackListResult(enum.IntEnum):
    """IPsendBlack."""
    DONE = 0            # acknowledged
    NO_CONNECTION = 1   # no connection in two attempts, or no 02 4F in time
    SEND_FAILED = 2     # the header or a chunk of the list was not sent whole
    EMPTY_LIST = 6      # no entries: nothing sent


class HeldResult(enum.IntEnum):
    """IPComm and IPget."""
    DONE = 0            # sent whole, and the whole reply arrived
    SEND_FAILED = -1    # the send failed or was short
    SHORT_REPLY = -2    # fewer bytes than asked for arrived


class HeldSendResult(enum.IntEnum):
    """IPsend."""
    DONE = 0            # sent, and data_len is 0 or 02 4F arrived
    SEND_FAILED = -1    # the send failed or was short
    NO_ACK = 1          # no 02 4F: silence, the device closed, or other bytes


class PresenceResult(enum.IntEnum):
    """iPonNet."""
    DONE = 0            # both stages answered
    SEND_FAILED = -1    # a header's send failed
    SHORT_REPLY = 3     # a reply stayed short


_I32 = ctypes.c_int32
_BYTES = ctypes.POINTER(ctypes.c_uint8)
_TEXT = ctypes.c_char_p

# name: argument types, in order; every export returns a signed 32-bit value.
_EXPORTS = {
    "IPComm": [_I32, _BYTES, _I32, _BYTES, _I32, _I32],
    "IPGetData": [_I32, _BYTES, _I32, _BYTES, _TEXT],
    "IPSearch": [_I32],
    "IPSendData": [_I32, _BYTES, _I32, _BYTES, _TEXT],
    "IPSetIPAddr": [_I32, _I32, _I32],
    "IPget": [_I32, _BYTES, _I32, _BYTES, _I32],
    "IPsend": [_I32, _BYTES, _I32, _I32, _I32],
    "IPsendBlack": [_I32, _I32, _BYTES, _TEXT],
    "iPonNet": [_I32, _BYTES, _I32],
    "ipCloseDevice": [_I32],
    "ipConnectDevice": [_TEXT, _I32],
}


def _stdcall_platform():
    return sys.platform == "win32" and ctypes.sizeof(ctypes.c_void_p) == 4


def _buffer(content=b"", size=None):
    """A writable byte buffer holding content, size bytes long (content's length by default)."""
    size = len(content) if size is None else size
    buf = (ctypes.c_uint8 * max(size, len(content), 1))()
    ctypes.memmove(buf, bytes(content), len(content))
    return buf


def _text(ip):
    text = ip.encode("ascii") if isinstance(ip, str) else bytes(ip)
    if b"\0" in text:
        # The library would read the text only up to it and drop the rest without a word.
        raise ValueError(f"address text {ip!r} holds a NUL byte")
    return text


def _int32(name, value):
    # ctypes would cut a larger value down to 32 bits without a word.
    if not -0x80000000 <= value <= 0x7FFFFFFF:
        raise ValueError(f"{name} {value} does not fit in 32 bits")
    return value


class Morlune:
    """The loaded library. Every method returns the export's result as the
    IntEnum of its family (or the plain value, should the library ever give
    one outside it)."""

    def __init__(self, path=None):
        path = path or os.environ.get("MORLUNE_LIBRARY") or (
            "Morlune.dll" if sys.platform == "win32" else "libmorlune.so.1")
        # A stdcall export called through CDLL leaves the stack off; ctypes
        # then raises "Procedure probably called with too many arguments".
        loader = ctypes.WinDLL if _stdcall_platform() else ctypes.CDLL
        self.raw = loader(path)
        for name, argtypes in _EXPORTS.items():
            function = getattr(self.raw, name)
            function.argtypes = argtypes
            function.restype = _I32

    @staticmethod
    def _result(family, value):
        try:
            return family(value)
        except ValueError:
            return value

    def ip_get_data(self, cmd, reply_len, ip):
        """One-shot read from port 8000 of ip: (ReadResult, reply_len bytes).
        cmd is the command without its checksum; cmd[1] is the command code.
        After a short reply (3) the bytes that did not come are zero."""
        _int32("reply_len", reply_len)
        cmd_buf = _buffer(cmd, max(len(cmd) + 1, 2))  # the checksum's byte; cmd[1] is always read
        reply = _buffer(size=reply_len + 1)
        result = self.raw.IPGetData(len(cmd), cmd_buf, reply_len, reply, _text(ip))
        return self._result(ReadResult, result), bytes(reply)[:max(reply_len, 0)]

    def ip_send_data(self, cmd, data, ip):
        """One-shot write of cmd and then data (both without checksums) to port 8000 of ip."""
        cmd_buf = _buffer(cmd, max(len(cmd) + 1, 2))
        data_buf = _buffer(data, len(data) + 1)
        result = self.raw.IPSendData(len(cmd), cmd_buf, len(data), data_buf, _text(ip))
        return self._result(WriteResult, result)

    def ip_send_black(self, device_no, numbers, ip):
        """One-shot black list of numbers (0 to 131071) to port 8000 of ip. Two
        or more must be strictly ascending, 1 to 130000: the device's bitmap
        leaves out the first that is not and every one after it."""
        entries = bytearray()
        for n in numbers:
            if not 0 <= n <= 0x1FFFF:
                raise ValueError(f"black-list number {n} is outside 0 to 131071")
            entries += n.to_bytes(3, "big")
        result = self.raw.IPsendBlack(_int32("device_no", device_no), len(entries) // 3, _buffer(entries), _text(ip))
        return self._result(BlackListResult, result)

    def ip_connect_device(self, ip, port):
        """Opens a held connection: a socket handle, or NO_SOCKET."""
        return self.raw.ipConnectDevice(_text(ip), _int32("port", port))

    def ip_close_device(self, sock):
        """Closes a handle from ip_connect_device, once. Always 0."""
        return self.raw.ipCloseDevice(sock)

    def ip_comm(self, send, recv_len, sock):
        """Sends the bytes unchanged, receives exactly recv_len: (HeldResult,
        recv_len bytes; after a short reply the bytes that did not come are zero)."""
        _int32("recv_len", recv_len)
        recv = _buffer(size=recv_len)
        result = self.raw.IPComm(len(send), _buffer(send), recv_len, recv, 0, sock)
        return self._result(HeldResult, result), bytes(recv)[:max(recv_len, 0)]

    def ip_get(self, send, recv_len, sock):
        """As ip_comm; after a complete reply the library also sends 00 00."""
        _int32("recv_len", recv_len)
        recv = _buffer(size=recv_len)
        result = self.raw.IPget(len(send), _buffer(send), recv_len, recv, sock)
        return self._result(HeldResult, result), bytes(recv)[:max(recv_len, 0)]

    def ip_send(self, send, data_len, sock):
        """Sends the bytes unchanged; unless data_len is 0 waits for 02 4F as long as
        data_len sets (docs/protocol.md#timing)."""
        result = self.raw.IPsend(len(send), _buffer(send), _int32("data_len", data_len), 0, sock)
        return self._result(HeldSendResult, result)

    def ip_on_net(self, device_no, sock):
        """Presence query: (PresenceResult, the 7 bytes, or None when the
        device did not echo its number and the library wrote nothing)."""
        _int32("device_no", device_no)
        echo = abs(device_no) % 256 * (1 if device_no >= 0 else -1)  # C's truncating remainder
        out = _buffer(size=7)
        out[0] = (echo + 1) & 0xFF  # anything but the echo, so that a write shows
        result = self.raw.iPonNet(device_no, out, sock)
        written = result == 0 and echo >= 0 and out[0] == echo
        return self._result(PresenceResult, result), bytes(out) if written else None

    def ip_search(self, reserved=0):
        """Always 1."""
        return self.raw.IPSearch(reserved)

    def ip_set_ip_addr(self, reserved1=0, reserved2=0, reserved3=0):
        """Always 0."""
        return self.raw.IPSetIPAddr(reserved1, reserved2, reserved3)


def no_delay(sock):
    """Switches coalescing of small sends off (TCP_NODELAY) on a held
    connection's handle, which stays open and stays the library's."""
    s = socket.socket(fileno=sock)
    try:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    finally:
        s.detach()
