// morlune --version: the client's own version, and the version of the library
// it actually loaded, read from the loaded file rather than from the headers
// the client was built with.
#include <string>

#include "commands.h"
#include "morlune.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#endif

namespace morlune::cli {

namespace {

#ifdef _WIN32
std::string loadedLibrary() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&IPSearch), &module))
        return "unknown";
    char path[MAX_PATH] = {};
    if (GetModuleFileNameA(module, path, MAX_PATH) == 0) return "unknown";
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    std::string info(size, '\0');
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (size == 0 || !GetFileVersionInfoA(path, 0, size, info.data()) ||
        !VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length) || fixed == nullptr)
        return std::string(path) + " (no version resource)";
    return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) +
           "." + std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionLS)) +
           " (" + path + ")";
}
#else
// The shared object's real file carries the full version: libmorlune.so.1.0.1.6.
std::string loadedLibrary() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&IPSearch), &info) == 0 || info.dli_fname == nullptr) return "unknown";
    char resolved[PATH_MAX] = {};
    const std::string path = realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
    const std::string marker = ".so.";
    const auto at = path.rfind(marker);
    const std::string version = at == std::string::npos ? "unknown" : path.substr(at + marker.size());
    return version + " (" + path + ")";
}
#endif

}  // namespace

std::string versionText() {
    return "morlune " MORLUNE_CLI_VERSION "\nlibrary " + loadedLibrary();
}

}  // namespace morlune::cli
