// Black lists as they travel: the host's 3-byte list entries, and the list
// block that reaches the device after the black-list header (two zero bytes,
// the data length low byte first, page, offset, the data, the checksum).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "morlune_kit/wire.h"

namespace morlune::kit {

// The largest number the bitmap form covers, and the largest an entry holds.
inline constexpr std::uint32_t largestListNumber = 130000;
inline constexpr std::uint32_t largestEntryNumber = 131071;
inline constexpr std::size_t listPrefixLength = 6;

// Three bytes per number: bit 16, bits 15-8, bits 7-0.
Bytes listEntries(const std::vector<std::uint32_t>& numbers);

// The list block the device should receive for a list, checksum included.
// One number travels as its byte index and bit (page, offset, mask); more
// travel as a bitmap up to the last number (at most 130000), with a bit for
// each leading number that still rises and fits: the first one that repeats,
// steps down, is 0 or lies beyond the bitmap ends the marking.
Bytes listBlock(const std::vector<std::uint32_t>& numbers);

struct ListBlock {
    std::size_t dataLength = 0;
    std::uint8_t page = 0;
    std::uint8_t offset = 0;
    bool sound = false;          // the checksum matches and the length is the announced one
    bool singleEntry = false;    // one data byte with one bit set
    std::vector<std::uint32_t> numbers;  // ascending
};
// Data length announced by a 6-byte prefix.
std::size_t listDataLength(const std::uint8_t* prefix);
// Decodes a whole block (prefix, data and checksum). Data byte k stands for
// the byte index page * 128 + offset + k, and its bit i for the number
// 8 * index + i + 1: one rule for both forms.
ListBlock decodeListBlock(const Bytes& block);

}  // namespace morlune::kit
