/*
 * Calls every export of the 32-bit Morlune.dll by name and by ordinal, each
 * through a pointer declared WINAPI with the export list's argument count, and
 * checks that each call leaves the stack pointer where it was: a callee that
 * pops more or fewer argument bytes than its caller pushed shows here.
 *
 *   stack_host ADDRESS PORT
 *
 * ADDRESS:8000 and ADDRESS:PORT accept connections and say nothing. The
 * arguments are harmless: negative lengths, invalid handles, and no entries
 * to send. Built with WRONG_CONVENTION=name, the host declares that export
 * __cdecl instead, as a host with a wrong declaration does, and must report
 * the imbalance. Exit status 0 when every call was balanced and gave the
 * result expected.
 */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
    const char* name;
    WORD ordinal;
    int arguments;
} Export;

static const Export exports[] = {
#define MORLUNE_EXPORT(ordinal, name, arguments) {#name, ordinal, arguments},
#include "morlune_exports.inc"
#undef MORLUNE_EXPORT
};
enum { exportCount = sizeof exports / sizeof exports[0] };

/* One pointer type per argument count and convention. Every argument is a
 * 32-bit value, pointers included. */
typedef int32_t A;
#define POINTER_TYPES(convention, Name)                 \
    typedef int32_t(convention* Name##1)(A);            \
    typedef int32_t(convention* Name##2)(A, A);         \
    typedef int32_t(convention* Name##3)(A, A, A);      \
    typedef int32_t(convention* Name##4)(A, A, A, A);    \
    typedef int32_t(convention* Name##5)(A, A, A, A, A); \
    typedef int32_t(convention* Name##6)(A, A, A, A, A, A);
POINTER_TYPES(WINAPI, Std)
POINTER_TYPES(__cdecl, C)

static inline uintptr_t stackPointer(void) {
    uintptr_t esp;
    __asm__ volatile("movl %%esp, %0" : "=r"(esp) : : "memory");
    return esp;
}

#define MEASURE(call)          \
    do {                       \
        before = stackPointer(); \
        result = (call);       \
        after = stackPointer(); \
    } while (0)

/* Built with a frame pointer (and no deferred pops, so that the caller's own
 * stack adjustment follows each call at once): the frame pointer restores the
 * stack on return whatever the callee popped, so that an imbalance is
 * reported rather than crashing the host. */
__attribute__((noinline)) static int32_t measuredCall(
    FARPROC fn, int arguments, int callerPops, const A* a, intptr_t* moved) {
    uintptr_t before = 0, after = 0;
    int32_t result = INT32_MIN;
    switch (arguments * 2 + (callerPops ? 1 : 0)) {
        case 2: MEASURE(((Std1)fn)(a[0])); break;
        case 3: MEASURE(((C1)fn)(a[0])); break;
        case 4: MEASURE(((Std2)fn)(a[0], a[1])); break;
        case 5: MEASURE(((C2)fn)(a[0], a[1])); break;
        case 6: MEASURE(((Std3)fn)(a[0], a[1], a[2])); break;
        case 7: MEASURE(((C3)fn)(a[0], a[1], a[2])); break;
        case 8: MEASURE(((Std4)fn)(a[0], a[1], a[2], a[3])); break;
        case 9: MEASURE(((C4)fn)(a[0], a[1], a[2], a[3])); break;
        case 10: MEASURE(((Std5)fn)(a[0], a[1], a[2], a[3], a[4])); break;
        case 11: MEASURE(((C5)fn)(a[0], a[1], a[2], a[3], a[4])); break;
        case 12: MEASURE(((Std6)fn)(a[0], a[1], a[2], a[3], a[4], a[5])); break;
        case 13: MEASURE(((C6)fn)(a[0], a[1], a[2], a[3], a[4], a[5])); break;
        default: break;
    }
    *moved = (intptr_t)(after - before);
    return result;
}

typedef struct {
    const char* name;
    A arguments[6];
    int32_t expected;
} Call;

#ifndef WRONG_CONVENTION
#define WRONG_CONVENTION ""
#endif

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s ADDRESS PORT\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, NULL, _IONBF, 0);
    static uint8_t buffer[16];
    const A bytes = (A)(intptr_t)buffer;
    const A address = (A)(intptr_t)argv[1];
    /* Nothing below sends a byte: each call stops at its first check or at a
     * failing send on an invalid handle. The held connection it opens stays
     * open until the host ends. */
    const Call calls[] = {
        {"IPComm", {-1, bytes, 0, bytes, 0, -1}, -1},
        {"IPGetData", {-1, bytes, 0, bytes, address}, 2},
        {"IPSearch", {7}, 1},
        {"IPSendData", {-1, bytes, 0, bytes, address}, 2},
        {"IPSetIPAddr", {1, 2, 3}, 0},
        {"IPget", {-1, bytes, 0, bytes, -1}, -1},
        {"IPsend", {-1, bytes, 0, 0, -1}, -1},
        {"IPsendBlack", {1, 0, bytes, address}, 6},
        {"iPonNet", {1, bytes, -1}, -1},
        {"ipCloseDevice", {-1}, 0},
        {"ipConnectDevice", {address, atoi(argv[2])}, 0}, /* any handle: not -1 */
    };

    HMODULE dll = LoadLibraryA("Morlune.dll");
    if (dll == NULL) {
        printf("FAILED: Morlune.dll does not load\n");
        return 1;
    }
    int failures = 0;
    for (int i = 0; i < exportCount; ++i) {
        const Export* e = &exports[i];
        const Call* call = NULL;
        for (size_t c = 0; c < sizeof calls / sizeof calls[0]; ++c)
            if (strcmp(calls[c].name, e->name) == 0) call = &calls[c];
        if (call == NULL) {
            printf("FAILED: no call for %s\n", e->name);
            ++failures;
            continue;
        }
        const int callerPops = strcmp(e->name, WRONG_CONVENTION) == 0;
        const struct {
            const char* how;
            FARPROC fn;
        } bindings[] = {{"by name", GetProcAddress(dll, e->name)},
                        {"by ordinal", GetProcAddress(dll, MAKEINTRESOURCEA(e->ordinal))}};
        for (int b = 0; b < 2; ++b) {
            if (bindings[b].fn == NULL) {
                printf("FAILED: %s %s (ordinal %u) not found\n", e->name, bindings[b].how,
                       (unsigned)e->ordinal);
                ++failures;
                continue;
            }
            intptr_t moved = 0;
            const int32_t result =
                measuredCall(bindings[b].fn, e->arguments, callerPops, call->arguments, &moved);
            const int resultHolds = strcmp(e->name, "ipConnectDevice") == 0
                                        ? result != -1
                                        : result == call->expected;
            if (moved != 0) {
                printf("FAILED: %s %s: stack pointer moved by %ld bytes\n", e->name,
                       bindings[b].how, (long)moved);
                ++failures;
            } else if (!resultHolds) {
                printf("FAILED: %s %s returned %ld\n", e->name, bindings[b].how, (long)result);
                ++failures;
            } else {
                printf("ok: %s %s: %d arguments, stack balanced, result %ld\n", e->name,
                       bindings[b].how, e->arguments, (long)result);
            }
        }
    }
    printf("%d of %d calls failed\n", failures, 2 * exportCount);
    return failures == 0 ? 0 : 1;
}
