// The wire format as a device sees it: bytes, the checksum, hex text, command
// codes and command headers. Written apart from the library's own code, so
// that tests and tools compare the library against a second opinion instead
// of against itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morlune::kit {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t ackFirst = 0x02;
inline constexpr std::uint8_t ackSecond = 0x4F;

inline constexpr std::uint8_t codePresence = 0xA0;
inline constexpr std::uint8_t codePresenceSecond = 0xB4;
inline constexpr std::uint8_t codeBlackList = 0xA5;
// Read codes whose reply the host awaits for one second whatever its length.
inline constexpr std::uint8_t codeQuickReads[] = {0xA1, 0xC1, 0xD1};
// Write codes after whose data block the host awaits no acknowledgement.
inline constexpr std::uint8_t codeQuietWrites[] = {0xB5, 0xB6};
// A plain read command with no special rule: the one the demo, the benchmarks
// and the tests use when any ordinary read will do.
inline constexpr std::uint8_t codeRead = 0x10;

inline constexpr std::size_t headerLength = 5;

// Sum of the bytes modulo 256 (0 for none).
std::uint8_t sum8(const std::uint8_t* bytes, std::size_t length);
inline std::uint8_t sum8(const Bytes& bytes) { return sum8(bytes.data(), bytes.size()); }
// The bytes followed by their checksum.
Bytes withSum(Bytes bytes);
// A block whose last byte is the checksum of the others (false when empty).
bool soundBlock(const Bytes& block);
inline Bytes acknowledgement() { return Bytes{ackFirst, ackSecond}; }
bool isAcknowledgement(const std::uint8_t* two);

bool isQuickRead(std::uint8_t code);
bool isQuietWrite(std::uint8_t code);

// The low 8 bits of a device number argument: 261 -> 0x05, -1 -> 0xFF.
std::uint8_t deviceByte(std::int64_t deviceNo);
// [device, code, first, second, checksum].
Bytes commandHeader(std::uint8_t device, std::uint8_t code, std::uint8_t first = 0, std::uint8_t second = 0);
inline Bytes blackListHeader(std::uint8_t device) { return commandHeader(device, codeBlackList); }
inline Bytes presenceHeader(std::uint8_t device) { return commandHeader(device, codePresence); }
// The second stage goes to device 0 and echoes bytes 0 and 1 of the first reply.
inline Bytes presenceSecondHeader(std::uint8_t replyByte0, std::uint8_t replyByte1) {
    return commandHeader(0, codePresenceSecond, replyByte0, replyByte1);
}

struct Header {
    std::uint8_t device = 0;
    std::uint8_t code = 0;
    std::uint8_t first = 0;
    std::uint8_t second = 0;
    bool sound = false;  // byte 4 is the checksum of bytes 0 to 3
};
// Reads the five bytes at `bytes`.
Header decodeHeader(const std::uint8_t* bytes);

// Hex text, one grammar for every tool and file: tokens are separated by white
// space, commas or colons; a token is an optional 0x (or 0X) followed by an
// even number of hex digits in either case, read two digits to a byte. So
// "01 A0 00 00", "01a00000", "01:a0" and "0x01,0xA0" are the same bytes; a
// lone digit ("5", "0x1") is refused, as a byte always takes two digits and a
// dropped digit must not pass unnoticed. Empty text is no bytes.
// Throws std::invalid_argument naming the offending token.
Bytes parseHex(std::string_view text);
// "01 A0 00 00 A1", upper case; longer runs are cut after `limit` bytes and
// say how many there were.
std::string hex(const std::uint8_t* bytes, std::size_t length, std::size_t limit = SIZE_MAX);
inline std::string hex(const Bytes& bytes, std::size_t limit = SIZE_MAX) {
    return hex(bytes.data(), bytes.size(), limit);
}

}  // namespace morlune::kit
