// The emulator as a fleet: listeners on runs of consecutive addresses, each
// address a device of its own, and faults given to a share of those devices,
// picked from a seed so that a rehearsal can be run again exactly.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "morlune_kit/values.h"

namespace morlune::sim {

// Where a --listen (or a scenario's "listen") asks the emulator to listen:
// "A", "A:PORT", "FIRST-LAST" or "FIRST-LAST:PORT" (port 8000 when left out).
struct ListenRange {
    std::uint32_t first = 0;  // the address, its first number in the top byte
    std::uint32_t count = 1;
    std::uint16_t port = 8000;

    std::uint32_t last() const { return first + count - 1; }
    // "127.0.1.1-127.0.1.200" or "127.0.1.1".
    std::string addresses() const;
};
// Far more devices than one process serves well, and within what the open
// files of one process allow.
inline constexpr std::uint32_t mostListenAddresses = 16384;
// A run of more than one address needs a fixed port: with port 0 each
// address would get another one.
kit::Reading<ListenRange> readListenRange(std::string_view text);

// Addresses, in ascending order, as runs: "127.0.1.5-127.0.1.7, 127.0.1.9".
std::string addressRuns(const std::vector<std::uint32_t>& sorted);

// What a device that has been given a fault does instead of serving.
enum class AddressFault {
    none,
    offline,      // refuses connections: its listeners are closed
    slow,         // answers after a delay
    badChecksum,  // a read's reply carries a wrong checksum; a write or a list is refused as if its checksum were
    close,        // closes the connection instead of answering
};
const char* faultName(AddressFault fault);

// A share of the devices and the fault they get: "offline:10%:seed=7",
// "slow:25:delayMs=2500" (25 devices), "close:5%". The seed of the pick
// is drawn when none is given; `delayMs` is the slow devices' delay.
struct FaultSpec {
    AddressFault fault = AddressFault::none;
    std::uint32_t amount = 0;  // devices, or per cent of them
    bool percent = false;
    std::uint64_t seed = 0;
    bool seeded = false;
    std::chrono::milliseconds delay{1500};  // slow: later than the library's shortest wait (1 s)

    // "offline:10%:seed=7"; with the delay for slow.
    std::string text() const;
    // How many of `devices` it asks for: a per cent rounded to the nearest device.
    std::uint32_t countOf(std::size_t devices) const;
};
kit::Reading<FaultSpec> readFaultSpec(std::string_view text);

// The devices each spec picks, in the specs' order: each picks its count at
// random, by its seed alone, from the devices (ascending, each once) that no
// earlier spec picked. Every spec must be seeded. Returns each pick sorted;
// throws std::invalid_argument when a spec asks for more devices than are
// left.
std::vector<std::vector<std::uint32_t>> pickFaulty(const std::vector<FaultSpec>& specs,
                                                   const std::vector<std::uint32_t>& devices);

}  // namespace morlune::sim
