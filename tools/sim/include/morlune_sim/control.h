// The control API: an HTTP server with JSON that lets a host's test suite
// look into a running emulator and change it between test cases (the
// devices' states, behaviours over the scenario, a new scenario, the frame
// log since a given event). It serves from a thread of its own, so the
// devices keep being served whatever a request does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "morlune_sim/emulator.h"
#include "morlune_sim/framelog.h"

namespace morlune::sim {

class ControlServer {
public:
    // `frames` is the ring the emulator's frame log also feeds.
    ControlServer(Emulator& emulator, FrameRing& frames);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Binds address:port (port 0: any free port) and serves on a background
    // thread; returns the bound port. Throws std::system_error naming the
    // address when it cannot be bound.
    std::uint16_t start(const std::string& address, std::uint16_t port);
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace morlune::sim
