// Shared pieces of the loopback suite: devices on addresses of their own,
// guarded host buffers, a stopwatch.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "morlune.h"
#include "morlune_sim/emulator.h"
#include "morlune_test/guarded.h"
#include "morlune_test/listen.h"

namespace loopback {

using morlune::sim::Bytes;
using morlune::sim::Emulator;
using morlune::sim::Face;
using morlune::test::Endpoint;
using morlune::test::Guarded;
using morlune::test::listenAnyPort;
using morlune::test::listenDevice;
using Clock = std::chrono::steady_clock;

// The emulators' frame log goes to stderr when MORLUNE_LOOPBACK_LOG is set.
inline morlune::sim::FrameSink frameLog() {
    if (std::getenv("MORLUNE_LOOPBACK_LOG") == nullptr) return {};
    return morlune::sim::streamSink(std::cerr);
}

inline Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Stopwatch {
    Clock::time_point start = Clock::now();
    long long ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    }
};

}  // namespace loopback
