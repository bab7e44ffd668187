// The host's pauses and waits as a device sees them: how a long block arrives
// in chunks with pauses between, and how long the host waits for an answer
// before it gives up. The rules are those of docs/protocol.md#timing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morlune::kit {

inline constexpr std::size_t chunkLength = 1000;     // paced chunks and capped reads
inline constexpr std::uint32_t pacingLeadMs = 10;    // before the first chunk
inline constexpr std::size_t unpacedLength = 20;     // blocks up to this long get no pauses
inline constexpr std::uint32_t chunkPauseExtraMs = 300;  // pause after a chunk: its length + this

struct Chunk {
    std::size_t length = 0;
    std::uint32_t pauseMs = 0;  // after the chunk; 0 for none
    friend bool operator==(const Chunk&, const Chunk&) = default;
};
// The chunks of a paced block of `blockLength` bytes (its checksum counted),
// after the lead pause: 2501 -> 1000/1300, 1000/1300, 501/801; 20 -> 20/0.
std::vector<Chunk> pacedChunks(std::size_t blockLength);
// Every pause of a paced block, the lead one included.
std::uint64_t pacedSendMs(std::size_t blockLength);

// Seconds the host waits before each read of a read reply.
std::uint32_t readWaitSeconds(std::uint8_t code, std::size_t replyLength);
// A write's data block of `blockLength` bytes (checksum counted): the pause
// before the acknowledgement's wait, and the wait; quiet codes get no wait at
// all.
std::uint32_t writeAckPauseMs(std::size_t blockLength);
std::uint32_t writeAckWaitSeconds(std::size_t blockLength);
inline constexpr std::uint32_t blackListAckWaitSeconds = 1;
// Held connections: every wait before a read, and the send's acknowledgement.
inline constexpr std::uint32_t heldWaitSeconds = 2;
std::uint32_t heldSendWaitSeconds(std::size_t dataLength);
// The presence query lets more than this pass between its two stages.
inline constexpr std::uint32_t presenceGapMs = 10;

}  // namespace morlune::kit
