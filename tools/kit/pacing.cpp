/*
 * Splits a block into chunks of at most chunkLength bytes, each with the pause that follows it,
 * and sums those pauses after a fixed lead. It also derives the waits for reads, for write
 * acknowledgements and for held sends from lengths and codes.
 */
#include "morlune_kit/pacing.h"

#include <algorithm>

#include "morlune_kit/wire.h"

namespace morlune::kit {

std::vector<Chunk> pacedChunks(std::size_t blockLength) {
    std::vector<Chunk> chunks;
    for (std::size_t left = blockLength; left > 0;) {
        const std::size_t length = std::min(left, chunkLength);
        // Pacing depends on the whole block, not on the chunk. A 1001-byte block ends with a {1,
        // 301} chunk, while blocks no longer than unpacedLength get a pause of 0.
        const bool paced = blockLength > unpacedLength;
        chunks.push_back({length, paced ? static_cast<std::uint32_t>(length) + chunkPauseExtraMs : 0});
        left -= length;
    }
    return chunks;
}

std::uint64_t pacedSendMs(std::size_t blockLength) {
    std::uint64_t total = pacingLeadMs;
    for (const Chunk& chunk : pacedChunks(blockLength)) total += chunk.pauseMs;
    return total;
}

std::uint32_t readWaitSeconds(std::uint8_t code, std::size_t replyLength) {
    if (isQuickRead(code)) return 1;
    // A quick read always waits 1 second. Any other read waits 2 seconds plus at least 1 second
    // per 900 reply bytes: 1799 bytes give 2+1=3, and 9000 give 2+10=12.
    return 2 + static_cast<std::uint32_t>(std::max<std::size_t>(1, replyLength / 900));
}

// This uses >= where pacedChunks uses >, so a 20-byte block gets this 1000 ms pause but no chunk
// pause.
std::uint32_t writeAckPauseMs(std::size_t blockLength) { return blockLength >= unpacedLength ? 1000 : 0; }

std::uint32_t writeAckWaitSeconds(std::size_t blockLength) { return blockLength >= unpacedLength ? 4 : 1; }

std::uint32_t heldSendWaitSeconds(std::size_t dataLength) {
    return static_cast<std::uint32_t>(dataLength / 900) + heldWaitSeconds;
}

}  // namespace morlune::kit
