// Held connections: the host keeps the handle between calls.
#include "link/link.h"
#include "morlune.h"

using namespace morlune;

int32_t MORLUNE_CALL ipConnectDevice(const char* ipText, int32_t port) {
    Handle sock = platform::noSocket;
    if (!openLink(&sock, ipText, port)) return platform::noSocket;
    return sock;
}

int32_t MORLUNE_CALL ipCloseDevice(int32_t sock) {
    closeLink(sock);
    return 0;
}
