// The control API: HTTP with JSON that lets a host's test suite look into a
// running emulator and change it between test cases (the devices' states,
// behaviours over the scenario, a new scenario, the frame log since a given
// event), and the monitor page beside it. It is served on the emulator's own
// event loop, beside the devices.
//
// Safe by default: it answers only requests addressed to this machine's
// loopback (a page elsewhere that reaches it through a name of its own, by
// rebinding that name, is refused), and refuses requests sent by a page of
// another origin. Off loopback it asks for a token on every API request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "morlune_sim/emulator.h"
#include "morlune_sim/framelog.h"
#include "morlune_sim/http.h"

namespace morlune::sim {

// Where the API listens and what it asks of a request.
struct ControlAccess {
    std::string address = "127.0.0.1";  // as listened on: "127.0.0.1", "0.0.0.0"
    std::string token;                   // when not empty: "Authorization: Bearer <token>" on every API request
};

// Whether an address in dotted IPv4 is on loopback (127.0.0.0/8).
bool isLoopback(const std::string& address);

// The control API as a service: requests in, answers out, no socket.
class ControlApi final : public HttpService {
public:
    ControlApi(Emulator& emulator, FrameRing& frames, ControlAccess access);
    std::optional<HttpResponse> screen(const HttpRequest& head) const override;
    HttpResponse handle(const HttpRequest& request) override;
    HttpResponse refuse(int status, const std::string& reason) const override;

private:
    Emulator& emulator_;
    FrameRing& frames_;
    ControlAccess access_;
};

class ControlServer {
public:
    // `frames` is the ring the emulator's frame log also feeds.
    ControlServer(Emulator& emulator, FrameRing& frames);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Binds address:port (port 0: any free port) and serves on the
    // emulator's loop, from when it is started; returns the bound port.
    // Throws std::system_error naming the address when it cannot be bound,
    // std::invalid_argument for an address off loopback without a token.
    std::uint16_t start(const std::string& address, std::uint16_t port, const std::string& token = {},
                        const HttpLimits& limits = {});
    void stop();

private:
    Emulator& emulator_;
    FrameRing& frames_;
    std::shared_ptr<HttpServer> server_;
};

}  // namespace morlune::sim
