// What the emulator records of the connections it served, for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "morlune_kit/lists.h"
#include "morlune_kit/wire.h"

namespace morlune::sim {

// Everything one connection carried, in order of arrival.
struct Transcript {
    std::string local;
    kit::Bytes received;     // all the host sent, as the emulator took it
    kit::Bytes sent;         // all the emulator sent
    bool hostClosed = false; // the host closed (or reset) its side
    bool finished = false;   // the session is over
};

struct BlackListRecord {
    std::uint8_t device = 0;
    kit::Bytes header;   // the 5 header bytes
    kit::Bytes block;    // the list block with its checksum
    kit::ListBlock list;
};

struct WriteRecord {
    std::uint8_t device = 0;
    std::uint8_t code = 0;
    kit::Bytes command;  // with its checksum
    kit::Bytes data;     // data block with its checksum
    bool sound = false;
};

// What one device number has been sent, over every connection, since the
// emulator started or its records were cleared. Always kept: it is bounded.
struct DeviceState {
    std::uint8_t device = 0;
    std::size_t commands = 0;      // sound commands, black-list headers and presence stages
    std::size_t badChecksums = 0;  // commands, data blocks and list blocks
    std::size_t writes = 0;
    std::size_t lists = 0;
    std::chrono::system_clock::time_point lastSeen{};
    std::optional<BlackListRecord> blackList;  // the last one
    std::optional<WriteRecord> lastWrite;
};

}  // namespace morlune::sim
