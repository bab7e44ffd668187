/*
 * Windows side of platform.h: console detection that also turns on escape-sequence processing,
 * binary mode for standard input, and the version of the loaded Morlune.dll. loadedLibrary finds
 * the module's path, fileVersion reads its fixed file info, and utf8 converts the wide path for
 * display.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include <string>
#include <vector>

#include "platform.h"

namespace morlune::cli {

namespace {

std::string utf8(const std::wstring& wide) {
    if (wide.empty()) return {};
    // The first call, with a null buffer, returns the number of bytes needed; the second writes
    // into a string of exactly that size.
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr,
                        nullptr);
    return text;
}

// FILEVERSION of the file's version resource, as a.b.c.d.
std::string fileVersion(const std::wstring& path) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return "unknown";
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return "unknown";
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) ||
        length < sizeof(VS_FIXEDFILEINFO))
        return "unknown";
    // Each 32-bit half holds two 16-bit parts, high word first; e.g. MS 0x00010000 and LS
    // 0x00010006 give 1.0.1.6.
    return std::to_string(HIWORD(fixed->dwFileVersionMS)) + '.' + std::to_string(LOWORD(fixed->dwFileVersionMS)) +
           '.' + std::to_string(HIWORD(fixed->dwFileVersionLS)) + '.' + std::to_string(LOWORD(fixed->dwFileVersionLS));
}

}  // namespace

// A console only: a pipe or a file, or NUL (a character device too), gets no
// progress line. Consoles that cannot take the erase-line sequence get none
// either.
bool stderrIsTerminal() {
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (error == INVALID_HANDLE_VALUE || error == nullptr || !GetConsoleMode(error, &mode)) return false;
    // When processing is off, this tries to turn it on; a console that refuses gets no progress
    // line.
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

// Without binary mode the C runtime would translate CR LF and treat Ctrl-Z as end of input.
void binaryStandardInput() { _setmode(_fileno(stdin), _O_BINARY); }

std::string loadedLibrary() {
    const HMODULE module = GetModuleHandleW(L"Morlune.dll");
    if (module == nullptr) return "unknown";
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        // A return equal to the buffer size means the path was cut off, so the buffer doubles
        // (260, 520, ...) until the length fits.
        const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return "unknown";
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return fileVersion(path) + " (" + utf8(path) + ")";
}

}  // namespace morlune::cli
