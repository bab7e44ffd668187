// What one device address has been sent, over all its ports and
// connections, since the emulator started or its records were cleared. An
// address is a device whatever device number its commands carry, as a
// device on a network is, so a fleet of them can be told apart.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "morlune_kit/wire.h"
#include "morlune_sim/action.h"
#include "morlune_sim/addresses.h"

namespace morlune::sim {

// A black list as it arrived. Addresses that got the same list share one,
// so that a thousand devices given the largest list hold it once.
struct SeenList {
    kit::Bytes block;  // the list block with its checksum
    std::size_t numbers = 0;
    bool singleEntry = false;
    bool sound = true;
    std::uint32_t lowest = 0;  // of its numbers; 0 for none
    std::uint32_t highest = 0;
};

struct SeenWrite {
    std::uint8_t code = 0;
    kit::Bytes command;                      // with its checksum
    std::shared_ptr<const kit::Bytes> data;  // the data block with its checksum, shared as lists are
    bool sound = false;
};

struct AddressState {
    std::uint32_t address = 0;  // its first number in the top byte
    AddressFault fault = AddressFault::none;
    std::size_t connections = 0;   // accepted
    std::size_t commands = 0;      // sound commands, black-list headers and presence stages
    std::size_t badChecksums = 0;  // commands, data blocks and list blocks
    std::size_t writes = 0;
    std::size_t lists = 0;
    std::chrono::system_clock::time_point lastSeen{};
    Outcome last = Outcome::none;  // what became of the last request
    std::shared_ptr<const SeenList> blackList;  // the last one
    std::uint8_t listDevice = 0;                // the device number it came for
    std::chrono::system_clock::time_point listAt{};
    std::optional<SeenWrite> lastWrite;
};

}  // namespace morlune::sim
