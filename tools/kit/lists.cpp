/*
 * Builds and reads black-list blocks. listEntries packs each number into three bytes. listBlock
 * sends a one-number list through singleEntryBlock and any other list through bitmapBlock; both
 * start from prefix and end with withSum. decodeListBlock reads either form back with a single
 * rule based on page and offset, so a built block can be checked by decoding it.
 */
#include "morlune_kit/lists.h"

#include <algorithm>

namespace morlune::kit {

namespace {

// Byte index and bit of a number in the bitmap: number n is bit (n - 1) mod 8
// of data byte (n - 1) div 8.
std::size_t byteIndex(std::uint32_t n) { return (n - 1) / 8; }
// For example, n = 8 gives byte 0 and mask 0x80, and n = 9 gives byte 1 and mask 0x01; n must be
// at least 1.
std::uint8_t bitMask(std::uint32_t n) { return static_cast<std::uint8_t>(1u << ((n - 1) % 8)); }

Bytes prefix(std::size_t dataLength, std::uint8_t page, std::uint8_t offset) {
    // The length goes low byte first and only its low 16 bits are kept; the longest bitmap,
    // (130000 + 7) / 8 = 16250 bytes, fits.
    return Bytes{0, 0, static_cast<std::uint8_t>(dataLength & 0xFF), static_cast<std::uint8_t>(dataLength >> 8),
                 page, offset};
}

Bytes singleEntryBlock(std::uint32_t n) {
    if (n == 0) {  // no number has bit 0: the host names the byte before the first
        Bytes block = prefix(1, 0, 0xFF);
        block.push_back(0x80);
        return withSum(block);
    }
    const std::size_t index = byteIndex(n);
    std::uint8_t page = static_cast<std::uint8_t>(index / 128);
    std::size_t offset = index % 128;
    // The first seven numbers of every page after the first are named from the
    // page before, at offset 128 (the same byte index).
    if (offset == 0 && page > 0 && n % 8 != 0) {
        page = static_cast<std::uint8_t>(page - 1);
        offset = 128;
    }
    Bytes block = prefix(1, page, static_cast<std::uint8_t>(offset));
    block.push_back(bitMask(n));
    return withSum(block);
}

Bytes bitmapBlock(const std::vector<std::uint32_t>& numbers) {
    // For example, {3, 20} gives extent 20 and 3 data bytes: 3 sets 0x04 in byte 0 and 20 sets
    // 0x08 in byte 2. An empty list gives no data bytes, only the prefix and the checksum.
    const std::uint32_t extent = numbers.empty() ? 0 : std::min(numbers.back(), largestListNumber);
    const std::size_t dataLength = (extent + 7) / 8;
    Bytes block = prefix(dataLength, 0, 0);
    block.resize(listPrefixLength + dataLength, 0);
    std::uint32_t last = 0;
    for (const std::uint32_t n : numbers) {
        // Starting last at 0 also stops at a leading 0. Numbers after the stop stay out of the
        // bitmap, but they have already set its length.
        if (n <= last || n > dataLength * 8) break;
        block[listPrefixLength + byteIndex(n)] |= bitMask(n);
        last = n;
    }
    return withSum(block);
}

}  // namespace

Bytes listEntries(const std::vector<std::uint32_t>& numbers) {
    Bytes entries;
    entries.reserve(numbers.size() * 3);
    for (const std::uint32_t n : numbers) {
        // Number 70000 (0x11170) becomes 01 11 70; bits above 16 are dropped.
        entries.push_back(static_cast<std::uint8_t>((n >> 16) & 1u));
        entries.push_back(static_cast<std::uint8_t>((n >> 8) & 0xFFu));
        entries.push_back(static_cast<std::uint8_t>(n & 0xFFu));
    }
    return entries;
}

Bytes listBlock(const std::vector<std::uint32_t>& numbers) {
    // An empty list takes the bitmap form, with a data length of 0.
    return numbers.size() == 1 ? singleEntryBlock(numbers.front()) : bitmapBlock(numbers);
}

std::size_t listDataLength(const std::uint8_t* prefixBytes) {
    return static_cast<std::size_t>(prefixBytes[2]) | (static_cast<std::size_t>(prefixBytes[3]) << 8);
}

ListBlock decodeListBlock(const Bytes& block) {
    ListBlock list;
    // A block with no room for the prefix and a checksum comes back as all defaults, not sound and
    // with no numbers.
    if (block.size() < listPrefixLength + 1) return list;
    list.dataLength = listDataLength(block.data());
    list.page = block[4];
    list.offset = block[5];
    // Sound requires both a matching checksum and exactly the announced length; the numbers are
    // decoded either way.
    list.sound = soundBlock(block) && block.size() == listPrefixLength + list.dataLength + 1;
    const std::size_t base = std::size_t{list.page} * 128 + list.offset;
    std::size_t bits = 0;
    // The second bound keeps the last byte, the checksum, out of the data when the announced
    // length is larger than the block holds.
    for (std::size_t k = 0; k < list.dataLength && listPrefixLength + k + 1 < block.size(); ++k) {
        const std::uint8_t byte = block[listPrefixLength + k];
        for (unsigned i = 0; i < 8; ++i) {
            if ((byte >> i) & 1u) {
                // k and i both rise, so numbers comes out ascending, as ListBlock states.
                list.numbers.push_back(static_cast<std::uint32_t>((base + k) * 8 + i + 1));
                ++bits;
            }
        }
    }
    list.singleEntry = list.dataLength == 1 && bits == 1;
    return list;
}

}  // namespace morlune::kit
