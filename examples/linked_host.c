/*
 * A Windows host that binds Morlune.dll when it is linked, through an import
 * library, rather than at run time (host.c does that): every call goes
 * straight to the export. Build it with either toolchain from the bundle's
 * folder (see README.txt):
 *
 *   Microsoft's:  cl /c /GS- "/DMORLUNE_API=__declspec(dllimport)" /Iinclude examples\linked_host.c
 *                 link /SAFESEH /ENTRY:hostEntry /SUBSYSTEM:CONSOLE /NODEFAULTLIB
 *                      linked_host.obj lib\Morlune.lib kernel32.lib
 *   mingw:        i686-w64-mingw32-gcc -ffreestanding -Iinclude examples/linked_host.c
 *                      -nostdlib -Wl,-e,_hostEntry -Llib -lmorlune -lkernel32 -o linked_host.exe
 *
 * For x86_64 (the win64 bundle): link without /SAFESEH, and with mingw's
 * x86_64-w64-mingw32-gcc the entry is -Wl,-e,hostEntry (no underscore).
 *
 * It uses no C runtime, only KERNEL32 (win32_console.h), so it links with
 * nothing but import libraries.
 *
 *   linked_host ADDRESS PORT
 *
 * ADDRESS is the device's dotted IPv4 address (the one-shot calls go to its
 * port 8000), PORT the port of a held connection. It runs one call of each
 * kind, as the emulator's default scenario answers them:
 *
 *   bin\morlune-sim.exe --listen 127.0.0.2:8000 --listen 127.0.0.2:9000
 *   linked_host.exe 127.0.0.2 9000
 *
 * Exit status 0 when every call gave result 0.
 */
#include "morlune.h"
#include "win32_console.h"

static int failures = 0;

static void result(const char* call, int32_t code) {
    say(call);
    say(" -> ");
    sayNumber(code);
    say("\n");
    failures += code != 0;
}

static void showBytes(const char* label, const uint8_t* bytes, int count) {
    say(label);
    sayHex(bytes, count);
    say("\n");
}

/* One-shot calls: each opens its own connection to port 8000 and closes it.
 * The command and data buffers have one spare byte at the end, into which
 * the library writes the checksum. */
static void oneShot(const char* address) {
    uint8_t read[4 + 1] = {0x01, 0x10, 0x00, 0x00};
    uint8_t reply[16 + 1];
    const int32_t got = IPGetData(4, read, 16, reply, address);
    result("IPGetData", got);
    if (got == 0) showBytes("  reply:", reply, 16);

    uint8_t write[4 + 1] = {0x01, 0x20, 0x00, 0x00};
    uint8_t data[4 + 1] = {0xDE, 0xAD, 0xBE, 0xEF};
    result("IPSendData", IPSendData(4, write, 4, data, address));

    /* Numbers as 3 bytes each (bit 16, bits 15-8, bits 7-0): 100 and 200. */
    const uint8_t numbers[2 * 3] = {0x00, 0x00, 100, 0x00, 0x00, 200};
    result("IPsendBlack", IPsendBlack(1, 2, numbers, address));
}

/* A held connection: the host sends complete frames of its own (the library
 * adds no checksum here), checks the reply's checksum and acknowledges it. */
static void held(const char* address, int32_t port) {
    const int32_t sock = ipConnectDevice(address, port);
    if (sock == -1) {
        result("ipConnectDevice", -1);
        return;
    }
    const uint8_t frame[5] = {0x01, 0x10, 0x00, 0x00, 0x11}; /* 0x11 = 0x01 + 0x10 */
    uint8_t reply[16 + 1];
    const int32_t got = IPComm(5, frame, 17, reply, 0, sock);
    result("IPComm", got);
    if (got == 0) {
        uint8_t sum = 0;
        for (int i = 0; i < 16; ++i) sum = (uint8_t)(sum + reply[i]);
        showBytes("  reply:", reply, 16);
        if (sum != reply[16]) {
            say("  the reply's checksum is wrong\n");
            ++failures;
        }
        const uint8_t ack[2] = {0x02, 0x4F};
        result("IPComm (acknowledgement)", IPComm(2, ack, 0, 0, 0, sock));
    }

    uint8_t presence[7] = {0};
    const int32_t found = iPonNet(5, presence, sock);
    result("iPonNet", found);
    if (found == 0) showBytes("  answers:", presence, 7);

    ipCloseDevice(sock); /* on every outcome: the connection stays open until this */
}

void __cdecl hostEntry(void) {
    char program[260], address[64], port[16];
    char* at = nextWord(GetCommandLineA(), program, sizeof program);
    at = nextWord(at, address, sizeof address);
    nextWord(at, port, sizeof port);
    if (!address[0] || !port[0]) {
        say("usage: linked_host ADDRESS PORT\n");
        ExitProcess(2);
    }
    oneShot(address);
    held(address, number(port));
    ExitProcess(failures == 0 ? 0 : 1);
}
