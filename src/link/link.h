// The device link: opening and closing a device connection, and the framing
// rules every operation shares.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace morlune {

using platform::Handle;

inline constexpr std::int32_t devicePort = 8000;
inline constexpr std::uint8_t ackFirst = 0x02;
inline constexpr std::uint8_t ackSecond = 0x4F;
inline constexpr std::int32_t headerLength = 5;

// --- device connection -------------------------------------------------------

// true: connected, *sock holds an open non-blocking socket and one start-up
// reference; false: not connected, nothing is held.
bool openLink(Handle* sock, const char* ipText, std::int32_t port);
void closeLink(Handle sock);

// --- pure frame rules --------------------------------------------------------

// Sum of the bytes modulo 256; 0 for an empty run.
std::uint8_t checksum(const std::uint8_t* bytes, std::int32_t length);
// Writes the checksum of bytes[0..length) into bytes[length].
void completeFrame(std::uint8_t* bytes, std::int32_t length);
// A block of length + 1 bytes whose last byte is the checksum of the others.
bool blockSound(const std::uint8_t* block, std::int32_t length);
// [device, code, first, second, checksum of the four].
void buildHeader(std::uint8_t header[headerLength], std::int32_t deviceNo, std::uint8_t code,
                 std::uint8_t first, std::uint8_t second);

// Pause after a chunk of a paced block of `blockLength` bytes (0: none). This
// and the wait-time rules below are those of docs/protocol.md#timing.
inline constexpr std::int32_t pacedChunkLimit = 1000;
inline constexpr std::uint32_t pacedLeadPauseMs = 10;
std::uint32_t chunkPauseMs(std::int32_t chunkLength, std::int32_t blockLength);

// Wait-time rules, in whole seconds.
std::int32_t readReplyWaitSeconds(std::uint8_t commandCode, std::int32_t replyLen);
std::uint32_t writeAckPauseMs(std::int32_t blockLength);
std::int32_t writeAckWaitSeconds(std::int32_t blockLength);
// A negative result of the rule becomes 0: a mere look.
std::int32_t sendAckWaitSeconds(std::int32_t dataLen);

// --- transfers ---------------------------------------------------------------

inline constexpr std::int32_t noReadCap = INT32_MAX;

// One send call that must take all `length` bytes.
bool sendWhole(Handle sock, const std::uint8_t* bytes, std::int32_t length);
// The lead pause, then chunks of at most 1000 bytes, each followed by its pause.
bool sendPaced(Handle sock, const std::uint8_t* block, std::int32_t length);
// Reads up to `wanted` bytes into buffer, waiting `seconds` before each read;
// returns how many arrived. Never reads beyond `wanted`.
std::int32_t receive(Handle sock, std::uint8_t* buffer, std::int32_t wanted,
                     std::int32_t seconds, std::int32_t readCap);

enum class AckOutcome { silent, readError, closed, oneByte, acknowledged, otherBytes };
// One wait of `seconds`, then at most one read of up to 2 bytes.
AckOutcome awaitAck(Handle sock, std::int32_t seconds);

}  // namespace morlune
