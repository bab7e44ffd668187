// The opening steps of the read and the write: the host's command out.
#include "oneshot/oneshot.h"

namespace morlune {

namespace {

// A host length is usable when it is not negative and one spare byte after it
// can still be counted.
bool lengthUsable(std::int32_t length) { return length >= 0 && length < INT32_MAX; }

}  // namespace

std::optional<std::int32_t> openAndSendCommand(Handle* sock, const char* ipText, int attempts,
                                               std::uint8_t* cmd, std::int32_t cmdLen,
                                               std::int32_t followLen) {
    if (!lengthUsable(cmdLen) || !lengthUsable(followLen)) return 2;
    if (!openDevicePort(sock, ipText, attempts)) return 1;

    completeFrame(cmd, cmdLen);
    if (!sendWhole(*sock, cmd, cmdLen + 1)) return closeWith(*sock, 2);
    if (followLen == 0) return closeWith(*sock, 0);
    return std::nullopt;
}

}  // namespace morlune
