// What the one-shot transactions share.
#pragma once

#include <cstdint>
#include <optional>

#include "link/link.h"

namespace morlune {

// openLink to the device port, with a second attempt at once when `attempts` is 2.
inline bool openDevicePort(Handle* sock, const char* ipText, int attempts) {
    for (int i = 0; i < attempts; ++i)
        if (openLink(sock, ipText, devicePort)) return true;
    return false;
}

// Closes the transaction's connection and hands back its result.
inline std::int32_t closeWith(Handle sock, std::int32_t result) {
    closeLink(sock);
    return result;
}

// The start of the read and the write: both lengths checked, the connection
// opened (`attempts` tries), the host's command completed with its checksum
// and sent whole. Gives the call's result when the call ends here, with
// nothing held; nothing when *sock is open and `followLen` (the reply's or the
// data's length) is more than 0.
std::optional<std::int32_t> openAndSendCommand(Handle* sock, const char* ipText, int attempts,
                                               std::uint8_t* cmd, std::int32_t cmdLen,
                                               std::int32_t followLen);

}  // namespace morlune
