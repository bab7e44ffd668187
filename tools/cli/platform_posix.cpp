/*
 * POSIX side of platform.h: a terminal test on standard error, nothing to do for standard input,
 * and the loaded library's version read from its resolved file name.
 */
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "morlune.h"
#include "platform.h"

namespace morlune::cli {

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }

void binaryStandardInput() {}

// The shared object's real file carries the full version: libmorlune.so.1.0.1.6.
std::string loadedLibrary() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&IPSearch), &info) == 0 || info.dli_fname == nullptr) return "unknown";
    char resolved[PATH_MAX] = {};
    const std::string path = realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
    const std::string marker = ".so.";
    const auto at = path.rfind(marker);
    // Everything after the last ".so." of the resolved path; a path without it gives "unknown",
    // still followed by the path.
    const std::string version = at == std::string::npos ? "unknown" : path.substr(at + marker.size());
    return version + " (" + path + ")";
}

}  // namespace morlune::cli
