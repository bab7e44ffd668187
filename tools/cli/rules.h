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

// A black list in the form the device can take whole, and what was done to
// get there.
struct BlackList {
    std::vector<std::uint32_t> numbers;  // ascending, each once
    std::size_t repeatsDropped = 0;      // numbers given more than once, counted past the first
};

// Puts a black list into the form the device can take whole: ascending, each
// number once. The library's bitmap walk stops at the first repeat or step
// down and leaves out every number after it, and it never sets a bit for 0 or
// above 130000; such lists are refused here rather than sent short, and the
// refusal says how many numbers are out of range.
Parsed<BlackList> prepareBlackList(std::vector<std::uint32_t> numbers);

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

// --- result 1 of a write or a black list ---------------------------------------

// Result 1 means either "no connection" or "connected, then the device closed
// or did not acknowledge". Only the time tells them apart: an attempt to
// connect ends at once when refused, or after the library's 1 s connect wait;
// once connected, the call spends at least its fixed pauses before it can
// give up. `attempts` is how many times the call tries to connect.
enum class FailedCall { notConnected, connectedThenFailed, cannotTell };
inline constexpr std::int64_t connectWaitMs = 1000;
FailedCall causeOfResultOne(std::int64_t elapsedMs, int attempts, std::int64_t pacingMs);

}  // namespace morlune::cli
