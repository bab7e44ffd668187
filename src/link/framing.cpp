// Pure frame rules: checksums, headers, pauses and wait times.
#include <algorithm>

#include "link/link.h"

namespace morlune {

// The sum wraps modulo 256: 0xF0 and 0x20 give 0x10. A zero or negative length gives 0.
std::uint8_t checksum(const std::uint8_t* bytes, std::int32_t length) {
    std::uint8_t sum = 0;
    for (std::int32_t i = 0; i < length; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
    return sum;
}

// The caller must provide length + 1 bytes.
void completeFrame(std::uint8_t* bytes, std::int32_t length) {
    bytes[length] = checksum(bytes, length);
}

bool blockSound(const std::uint8_t* block, std::int32_t length) {
    return checksum(block, length) == block[length];
}

void buildHeader(std::uint8_t header[headerLength], std::int32_t deviceNo, std::uint8_t code,
                 std::uint8_t first, std::uint8_t second) {
    // Only the low byte of deviceNo goes out: 300 becomes 44, and -1 becomes 0xFF.
    header[0] = static_cast<std::uint8_t>(deviceNo);
    header[1] = code;
    header[2] = first;
    header[3] = second;
    completeFrame(header, 4);
}

std::uint32_t chunkPauseMs(std::int32_t chunkLength, std::int32_t blockLength) {
    // The limit here is strictly over 20, unlike the >= 20 rules below, so a 20-byte block gets no
    // chunk pause but does get the 1000 ms pause and the 4 s wait. A 1000-byte chunk of a large
    // block pauses 1300 ms.
    return blockLength > 20 ? static_cast<std::uint32_t>(chunkLength) + 300 : 0;
}

std::int32_t readReplyWaitSeconds(std::uint8_t commandCode, std::int32_t replyLen) {
    if (commandCode == 0xA1 || commandCode == 0xC1 || commandCode == 0xD1) return 1;
    // replyLen / 900 truncates: 500 gives 2 + 1 = 3 s, and 1800 gives 2 + 2 = 4 s.
    return 2 + std::max(1, replyLen / 900);
}

std::uint32_t writeAckPauseMs(std::int32_t blockLength) { return blockLength >= 20 ? 1000 : 0; }

std::int32_t writeAckWaitSeconds(std::int32_t blockLength) { return blockLength >= 20 ? 4 : 1; }

// -3000 gives -3 + 2 = -1, which is clamped to 0.
std::int32_t sendAckWaitSeconds(std::int32_t dataLen) { return std::max(0, dataLen / 900 + 2); }

}  // namespace morlune
