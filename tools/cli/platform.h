// What the client asks of the system it runs on, one file per system
// (platform_posix.cpp, platform_win32.cpp); the rest of the client is shared.
#pragma once

#include <string>

namespace morlune::cli {

// Whether standard error is a terminal that takes the progress line (which
// redraws itself with a carriage return and an erase-line sequence).
bool stderrIsTerminal();

// Standard input as bytes: Windows would otherwise turn CR LF into LF and
// stop at a Ctrl-Z.
void binaryStandardInput();

// The version and file of the library this process actually loaded, read
// from the loaded file: "1.0.1.6 (/path/to/it)", or "unknown".
std::string loadedLibrary();

}  // namespace morlune::cli
