/*
 * A host linked with an import library, as hosts built with either Windows
 * toolchain are: Microsoft's (this file compiled by clang for the MSVC target,
 * exports declared __declspec(dllimport), linked with lld-link /safeseh against
 * Morlune.lib) or mingw's (linked with libmorlune.dll.a). It uses no C runtime,
 * only what KERNEL32 gives (the example's win32_console.h), so that it links
 * with nothing but the import libraries. examples/linked_host.c is the
 * shipped example of the same kind; this one checks every export's bytes.
 *
 *   linked_host_check ADDRESS HELDPORT [CLOSEDPORT]
 *
 * Runs one exchange of each family against the device of host_device.py.
 * Exit status 0 when every step held; each failed step is named.
 */
#include "morlune.h"
#include "win32_console.h"

static int failures = 0;

static void check(int holds, const char* what) {
    say(holds ? "ok: " : "FAILED: ");
    say(what);
    say("\n");
    failures += !holds;
}

static int same(const uint8_t* got, const uint8_t* expected, int length) {
    for (int i = 0; i < length; ++i)
        if (got[i] != expected[i]) return 0;
    return 1;
}

static void exchanges(const char* address, int32_t heldPort, int32_t closedPort) {
    check(IPSetIPAddr(1, -2, 3) == 0 && IPSearch(-1) == 1, "the fixed entries");

    uint8_t read[5] = {0x07, 0xA1, 0x01, 0x02, 0};
    uint8_t reply[5] = {0};
    const uint8_t wanted[5] = {0x10, 0x20, 0x30, 0x40, 0xA0};
    check(IPGetData(4, read, 4, reply, address) == 0 && same(reply, wanted, 5),
          "IPGetData reads the reply");

    uint8_t write[5] = {0x07, 0x31, 0x00, 0x00, 0};
    uint8_t data[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0};
    check(IPSendData(4, write, 5, data, address) == 0, "IPSendData is acknowledged");

    const uint8_t entry[3] = {0x00, 0x00, 0x0A};
    check(IPsendBlack(7, 1, entry, address) == 0, "IPsendBlack is acknowledged");

    const int32_t sock = ipConnectDevice(address, heldPort);
    check(sock != -1, "ipConnectDevice gives a handle");
    if (sock == -1) return;
    const uint8_t comm[3] = {0x51, 0x52, 0x53}, commReply[4] = {0x61, 0x62, 0x63, 0x64};
    const uint8_t get[2] = {0x71, 0x72}, getReply[3] = {0x81, 0x82, 0x83};
    const uint8_t send[4] = {0x91, 0x92, 0x93, 0x94};
    const uint8_t presence[7] = {0x07, 0xAA, 0xBB, 0x33, 0x44, 0x55, 0x66};
    uint8_t got[8] = {0};
    check(IPComm(3, comm, 4, got, 0, sock) == 0 && same(got, commReply, 4), "IPComm");
    check(IPget(2, get, 3, got, sock) == 0 && same(got, getReply, 3), "IPget");
    check(IPsend(4, send, 1, 0, sock) == 0, "IPsend is acknowledged");
    check(iPonNet(7, got, sock) == 0 && same(got, presence, 7), "iPonNet");
    check(ipCloseDevice(sock) == 0, "ipCloseDevice");
    if (closedPort) check(ipConnectDevice(address, closedPort) == -1, "nothing listens: -1");
}

void __cdecl hostEntry(void) {
    char program[260], address[64], heldPort[16], closedPort[16];
    char* at = nextWord(GetCommandLineA(), program, sizeof program);
    at = nextWord(at, address, sizeof address);
    at = nextWord(at, heldPort, sizeof heldPort);
    nextWord(at, closedPort, sizeof closedPort);
    if (!address[0] || !heldPort[0]) {
        say("usage: linked_host_check ADDRESS HELDPORT [CLOSEDPORT]\n");
        ExitProcess(2);
    }
    exchanges(address, number(heldPort), number(closedPort));
    ExitProcess(failures == 0 ? 0 : 1);
}
