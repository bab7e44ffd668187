// The framing rules that touch the connection: sends, waits and receives.
#include <algorithm>

#include "link/link.h"

namespace morlune {

// A partial send counts as failure, and nothing sends the remainder.
bool sendWhole(Handle sock, const std::uint8_t* bytes, std::int32_t length) {
    return platform::sendOnce(sock, bytes, length) == length;
}

// For 2101 bytes this means a 10 ms lead pause, then chunks of 1000, 1000 and 101 bytes, followed
// by pauses of 1300, 1300 and 401 ms. A block of 20 bytes or fewer gets only the lead pause; an
// empty block gets the lead pause and succeeds.
bool sendPaced(Handle sock, const std::uint8_t* block, std::int32_t length) {
    platform::sleepMs(pacedLeadPauseMs);
    for (std::int32_t offset = 0; offset < length;) {
        const std::int32_t chunk = std::min(pacedChunkLimit, length - offset);
        if (!sendWhole(sock, block + offset, chunk)) return false;
        offset += chunk;
        if (const std::uint32_t pause = chunkPauseMs(chunk, length)) platform::sleepMs(pause);
    }
    return true;
}

std::int32_t receive(Handle sock, std::uint8_t* buffer, std::int32_t wanted,
                     std::int32_t seconds, std::int32_t readCap) {
    std::int32_t received = 0;
    // Each wait starts afresh, so a trickle of bytes can keep this loop going with no overall
    // deadline.
    while (received < wanted) {
        if (!platform::waitReadable(sock, seconds)) break;
        // The caller's cap limits each read; noReadCap leaves only the bytes still wanted as the
        // limit.
        const std::int32_t ask = std::min(wanted - received, readCap);
        const std::int32_t got = platform::receiveOnce(sock, buffer + received, ask);
        // Zero (peer closed) or a negative read error ends the loop. The count so far is returned,
        // and callers compare it with wanted.
        if (got <= 0) break;
        received += got;
    }
    return received;
}

AckOutcome awaitAck(Handle sock, std::int32_t seconds) {
    if (!platform::waitReadable(sock, seconds)) return AckOutcome::silent;
    std::uint8_t answer[2] = {};
    // Any result other than 0, 1 or 2, such as a negative error, falls to readError.
    switch (platform::receiveOnce(sock, answer, 2)) {
        case 0: return AckOutcome::closed;
        case 1: return AckOutcome::oneByte;
        case 2:
            return answer[0] == ackFirst && answer[1] == ackSecond ? AckOutcome::acknowledged
                                                                   : AckOutcome::otherBytes;
        default: return AckOutcome::readError;
    }
}

}  // namespace morlune
