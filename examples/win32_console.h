/*
 * The little a Windows host without a C runtime needs for a console program:
 * the four KERNEL32 functions it calls, text out, words of the command line
 * and decimal numbers. linked_host.c uses it so that it links with nothing
 * but import libraries (no Windows SDK, no C runtime); a host with a C
 * runtime would use printf and argv instead.
 */
#ifndef MORLUNE_WIN32_CONSOLE_H
#define MORLUNE_WIN32_CONSOLE_H

#include <stdint.h>

#define KERNEL32 __declspec(dllimport)
KERNEL32 void* __stdcall GetStdHandle(unsigned long which);
KERNEL32 int __stdcall WriteFile(void* file, const void* bytes, unsigned long length,
                                 unsigned long* written, void* overlapped);
KERNEL32 char* __stdcall GetCommandLineA(void);
KERNEL32 __declspec(noreturn) void __stdcall ExitProcess(unsigned code);

static inline void say(const char* text) {
    unsigned long length = 0, written = 0;
    while (text[length]) ++length;
    WriteFile(GetStdHandle((unsigned long)-11), text, length, &written, 0);
}

/* A signed decimal number. */
static inline void sayNumber(int32_t value) {
    char digits[12];
    int at = (int)sizeof digits - 1;
    uint32_t magnitude = value < 0 ? 0u - (uint32_t)value : (uint32_t)value;
    digits[at] = 0;
    do {
        digits[--at] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0) digits[--at] = '-';
    say(digits + at);
}

/* Bytes as two-digit hex, each after a space. */
static inline void sayHex(const uint8_t* bytes, int count) {
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < count; ++i) {
        const char text[4] = {' ', hex[bytes[i] >> 4], hex[bytes[i] & 15], 0};
        say(text);
    }
}

/* The next word of the command line, copied into word (NUL-terminated). */
static inline char* nextWord(char* at, char* word, int size) {
    while (*at == ' ' || *at == '\t') ++at;
    const char quote = *at == '"' ? *at++ : ' ';
    int length = 0;
    while (*at && *at != quote && !(quote == ' ' && *at == '\t')) {
        if (length + 1 < size) word[length++] = *at;
        ++at;
    }
    if (*at == quote && quote == '"') ++at;
    word[length] = 0;
    return at;
}

static inline int32_t number(const char* text) {
    int32_t value = 0;
    while (*text >= '0' && *text <= '9') value = value * 10 + (*text++ - '0');
    return value;
}

#endif
