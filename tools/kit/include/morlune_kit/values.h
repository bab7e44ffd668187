// Strict readers for the values people type: addresses, ports, device
// numbers and lengths. Each takes its text whole or refuses it with the
// reason, so that no value reaches a device as anything but what was typed:
// nothing is cut to its low bits, read in another base or read up to the
// first stray character.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace morlune::kit {

// A value read from text, or why the text was refused.
template <typename T>
struct Reading {
    std::optional<T> value;
    std::string problem;  // empty when read
};

// Dotted IPv4 text that the library's inet_addr reads exactly as it reads to
// a person: four decimal numbers from 0 to 255, no leading zeros (inet_addr
// reads "010" as octal 8), nothing before, between or after them (it reads
// "1" as 0.0.0.1, "0x7f.1" as 127.0.0.1, and stops at a space, ignoring what
// follows). 255.255.255.255 is refused too: inet_addr returns for it the
// value that stands for unreadable text, and no connection can go there.
// The value is the address with its first number in the top byte.
Reading<std::uint32_t> readAddress(std::string_view text);
inline constexpr const char* expectedAddress =
    "a dotted IPv4 address: four numbers from 0 to 255 without leading zeros, such as 192.0.2.10";
// The address as dotted text, its first number from the top byte.
std::string dottedAddress(std::uint32_t address);

// A run of consecutive addresses, "FIRST-LAST" (both ends included, each
// read as readAddress reads it), or a single address as a run of one. A run
// that goes downwards, or that holds more than `most` addresses, is refused
// with the count and the limit.
struct AddressRange {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
};
Reading<AddressRange> readAddressRange(std::string_view text, std::uint32_t most);

// A whole decimal number from `least` to `most`: ASCII digits after an
// optional minus sign, nothing else (no '+', no spaces, no 0x); "-1" where
// no negative value is taken is out of range. Leading zeros are plain
// decimal here.
Reading<std::int64_t> readInteger(std::string_view text, std::int64_t least, std::int64_t most);
// "from L to M", for messages.
std::string rangeText(std::int64_t least, std::int64_t most);

// A TCP port to connect to: 1 to 65535.
Reading<std::uint16_t> readPort(std::string_view text);
inline constexpr const char* expectedPort = "a TCP port from 1 to 65535";
// A port to listen on: 0 (any free one) to 65535.
Reading<std::uint16_t> readListenPort(std::string_view text);

// A device number as it travels in byte 0 of a command header: 0 to 255.
Reading<std::uint8_t> readDeviceNumber(std::string_view text);
inline constexpr const char* expectedDeviceNumber = "a device number from 0 to 255";

// Lengths the library takes: 0 or more, as a signed 32-bit value. A one-shot
// command, reply or data block travels with its checksum byte, which must be
// counted in 32 bits as well.
inline constexpr std::int32_t largestLength = std::numeric_limits<std::int32_t>::max();
inline constexpr std::int32_t largestOneShotLength = largestLength - 1;
Reading<std::int32_t> readLength(std::string_view text, std::int32_t most = largestLength);

// Any signed 32-bit value, for an argument the library takes whole and
// defines for every value (a port of which it uses the low 16 bits).
Reading<std::int32_t> readInt32(std::string_view text);

// Text quoted for a message: printable ASCII as it is, any other byte as \xNN,
// cut after `limit` characters.
std::string quoted(std::string_view text, std::size_t limit = 40);

}  // namespace morlune::kit
