// What the one-shot transactions share.
#pragma once

#include <cstdint>

#include "link/link.h"

namespace morlune {

// A host length is usable when it is not negative and one spare byte after it
// can still be counted.
inline bool lengthUsable(std::int32_t length) { return length >= 0 && length < INT32_MAX; }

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

}  // namespace morlune
