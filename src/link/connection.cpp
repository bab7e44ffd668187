// Opening and closing a device connection.
#include "link/link.h"

namespace morlune {

inline constexpr std::int32_t connectWaitSeconds = 1;

// Each failure gives back what was taken so far. A socket that did not open drops only the
// start-up reference, and a failed connect goes through closeLink, which closes the socket and
// drops it as well.
bool openLink(Handle* sock, const char* ipText, std::int32_t port) {
    if (!platform::startup()) return false;
    *sock = platform::openStream();
    if (*sock == platform::noSocket) {
        platform::cleanup();
        return false;
    }
    platform::setNonBlocking(*sock);
    // The cast keeps the low 16 bits of port, so 73536 connects to 8000.
    switch (platform::connectIPv4(*sock, ipText, static_cast<std::uint16_t>(port))) {
        case platform::ConnectStart::connected: return true;
        case platform::ConnectStart::pending:
            // If no connection completes within connectWaitSeconds, control falls through to the
            // close below.
            if (platform::waitConnected(*sock, connectWaitSeconds)) return true;
            break;
        case platform::ConnectStart::failed: break;
    }
    closeLink(*sock);
    return false;
}

void closeLink(Handle sock) {
    platform::closeSocket(sock);
    platform::cleanup();
}

}  // namespace morlune
