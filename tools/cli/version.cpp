// morlune --version: the client's own version, and the version of the library
// it actually loaded, read from the loaded file rather than from the headers
// the client was built with.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <string>

#include "commands.h"
#include "morlune.h"

namespace morlune::cli {

namespace {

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

}  // namespace

std::string versionText() {
    return "morlune " MORLUNE_CLI_VERSION "\nlibrary " + loadedLibrary();
}

}  // namespace morlune::cli
