// The pure parts of the command-line client: lists of numbers and the time a
// call spends in the library's pacing. No I/O here, so the unit tests can
// check every rule as a table. Hex text, entries and the pacing rule itself
// are the device-side kit's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morlune_kit/lists.h"
#include "morlune_kit/pacing.h"
#include "morlune_kit/wire.h"

namespace morlune::cli {

using kit::Bytes;

// Either a value or the reason the text was refused.
template <typename T>
struct Parsed {
    std::optional<T> value;
    std::string error;
};

// Reads numbers and inclusive ranges ("100-200") separated by white space or
// commas; '#' starts a comment that runs to the end of the line. Every number
// lies in 0..131071 (the 17 bits a list entry holds).
Parsed<std::vector<std::uint32_t>> parseNumbers(std::string_view text);

// Puts a black list into the form the device can take whole: ascending, each
// number once. The library's bitmap walk stops at the first repeat or step
// down and leaves out every number after it, and it never sets a bit for 0 or
// above 130000; such lists are refused here rather than sent short.
Parsed<std::vector<std::uint32_t>> prepareBlackList(std::vector<std::uint32_t> numbers);

// --- pacing ------------------------------------------------------------------

// Length on the wire, checksum included, of the list block for these numbers
// (as prepareBlackList leaves them): 8 for one number, else 7 + data length.
std::int64_t blackListBlockLength(const std::vector<std::uint32_t>& numbers);

// What a call spends after connecting, at most: its pauses and its waits.
struct Estimate {
    std::int64_t pacingMs;  // fixed pauses, always spent
    std::int64_t waitMs;    // waits for the device, spent only when it is slow
};
Estimate blackListEstimate(const std::vector<std::uint32_t>& numbers);
Estimate writeEstimate(std::int32_t dataLen, std::uint8_t commandCode);

}  // namespace morlune::cli
