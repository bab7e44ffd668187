// The command-line client's own rules, apart from any I/O so that the tests
// check each as a table: which black lists can go whole, the time a call
// spends in the library's pacing, and what the time of a result 1 says about
// its cause. Reading what users type, hex, entries and the pacing rule itself
// are the device-side kit's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "morlune_kit/numbers.h"

namespace morlune::cli {

// --- black lists ---------------------------------------------------------------

// Why a set of numbers cannot go to the device whole, or "" when it can. The
// set is ascending and holds each number once, as the library's bitmap walk
// needs; but the walk never sets a bit for 0 or above 130000, so such lists
// are refused rather than sent short, and the refusal says how many numbers
// are out of range.
enum class ListProblem { none, zero, beyondBitmap };
ListProblem blackListProblem(const kit::NumberSet& numbers);
std::string listProblemMessage(ListProblem problem, const kit::NumberSet& numbers);

// Length on the wire, checksum included, of the list block for these numbers
// (ascending, each once): 8 for one number, else 7 + data length.
std::int64_t blackListBlockLength(const std::vector<std::uint32_t>& numbers);

// --- pacing ------------------------------------------------------------------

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
