#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <string>
#include <vector>

#include "system.h"

namespace morlune::cli {

namespace {

std::string utf8(const std::wstring& wide) {
    if (wide.empty()) return {};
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
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

void binaryStandardInput() { _setmode(_fileno(stdin), _O_BINARY); }

std::string loadedLibrary() {
    const HMODULE module = GetModuleHandleW(L"Morlune.dll");
    if (module == nullptr) return "unknown";
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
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

struct Thread {
    HANDLE handle = nullptr;
    void (*work)(void*) = nullptr;
    void* context = nullptr;
};

namespace {

unsigned __stdcall runThread(void* thread) {
    auto* self = static_cast<Thread*>(thread);
    self->work(self->context);
    return 0;
}

std::atomic<int> interruptCount{0};

// Runs on a thread the system starts for the event; other events (closing
// the console, logging off) keep their default.
BOOL WINAPI interrupted(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    interruptCount.fetch_add(1);
    return TRUE;
}

}  // namespace

// Console control events come on threads of their own, so a worker needs no
// mask: the library's waits are never cut short by them.
Thread* startThread(std::size_t stackBytes, void (*work)(void*), void* context) {
    auto thread = std::make_unique<Thread>();
    thread->work = work;
    thread->context = context;
    const auto handle = _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), runThread, thread.get(),
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) throw std::system_error(errno, std::generic_category(), "cannot start a thread");
    thread->handle = reinterpret_cast<HANDLE>(handle);
    return thread.release();
}

void joinThread(Thread* thread) {
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    delete thread;
}

void countInterrupts() { SetConsoleCtrlHandler(interrupted, TRUE); }

int interrupts() { return interruptCount.load(); }

void surviveClosedOutput() {}

}  // namespace morlune::cli
