// The emulator's listeners on addresses from the loopback probe. Header
// only: for test programs that link the emulator themselves.
#pragma once

#include <cstdint>
#include <string>

#include "morlune_sim/emulator.h"
#include "morlune_test/loopback.h"

namespace morlune::test {

struct Endpoint {
    std::string address;
    std::uint16_t port = 0;
};

// A device on port 8000, where every one-shot transaction goes, of an
// address of its own.
inline std::string listenDevice(sim::Emulator& emulator, sim::Face face = sim::Face::device) {
    return listenOnFreeLoopback([&](const std::string& address) { emulator.listen(address, 8000, face); });
}

// A device on any free port of an address of its own, for held connections.
inline Endpoint listenAnyPort(sim::Emulator& emulator, sim::Face face = sim::Face::device) {
    Endpoint at;
    at.address = listenOnFreeLoopback([&](const std::string& address) { at.port = emulator.listen(address, 0, face); }, 0);
    return at;
}

// A listener whose accept queue is full: connections to it never complete.
inline Endpoint listenUnanswered(sim::Emulator& emulator) {
    Endpoint at;
    at.address = listenOnFreeLoopback([&](const std::string& address) { at.port = emulator.listenUnanswered(address, 0); }, 0);
    return at;
}

}  // namespace morlune::test
