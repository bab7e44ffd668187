// morlune --version: the client's own version, and the version of the library
// it actually loaded, read from the loaded file rather than from the headers
// the client was built with.
#include <string>

#include "commands.h"
#include "system.h"

namespace morlune::cli {

std::string versionText() {
    return "morlune " MORLUNE_CLI_VERSION "\nlibrary " + loadedLibrary();
}

}  // namespace morlune::cli
