// Loopback addresses for tests and tools that listen on real sockets. Every
// listener outside the library takes its address from here, so tests never
// meet each other or an emulator a developer runs on the same machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace morlune::test {

// A loopback address (127.0.0.0/8, never 127.0.0.1) on which `port` was free when probed: the probe binds it
// (no SO_REUSEADDR) and closes it before handing it out. Each call hands out an address not handed out before in this process;
// processes start their search at different points, so parallel test processes rarely meet.
std::string freeLoopbackAddress(std::uint16_t port = 8000);

// The first of `count` consecutive loopback addresses, from 127.a.b.1 on,
// on each of which `port` was free when probed (as above), for a fleet of
// devices that one emulator plays on a range. A block of at most 254 stays
// within its 127.a.b.0/24; a larger one runs on through the next ones, their
// .255 and .0 addresses included (Linux binds those on loopback too). Each
// call hands out a block not handed out before in this process.
std::string freeLoopbackBlock(std::size_t count, std::uint16_t port = 8000);

// Calls `listen(address)` with free addresses until one call returns: another
// program may take an address between the probe and the listener's own bind.
// Gives up, rethrowing the last std::system_error, after `attempts` tries.
// Returns the address the listener got.
template <class Listen>
std::string listenOnFreeLoopback(Listen&& listen, std::uint16_t port = 8000, int attempts = 8) {
    for (int attempt = 1;; ++attempt) {
        std::string address = freeLoopbackAddress(port);
        try {
            listen(address);
            return address;
        } catch (const std::system_error&) {
            if (attempt >= attempts) throw;
        }
    }
}

}  // namespace morlune::test
