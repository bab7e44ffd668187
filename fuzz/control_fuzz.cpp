// The control API's requests: the input is parsed as an HTTP request by the
// server's own parser with its limits, and handed to the handler of an
// emulator that is not started, as one that listens on loopback without a
// token and as one that asks for a token off loopback. Whatever the bytes,
// the answer is one the API gives (JSON, unless it is the page), and nothing
// throws, hangs or leaks.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>
#include <variant>

#include "morlune_sim/control.h"
#include "morlune_sim/http.h"

namespace {

using namespace morlune::sim;

bool expected(int status) {
    for (const int known : {200, 400, 401, 403, 404, 405, 413, 431})
        if (status == known) return true;
    return false;
}

void check(const HttpResponse& answer) {
    if (!expected(answer.status)) {
        std::fprintf(stderr, "unexpected status %d: %s\n", answer.status, answer.body.c_str());
        std::abort();
    }
    for (const auto& [name, value] : answer.fields)
        if (name == "Content-Type" && value != "application/json") return;  // one of the page's files
    if (!nlohmann::json::accept(answer.body)) {
        std::fprintf(stderr, "answer is not JSON: %s\n", answer.body.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const ParsedRequest parsed = parseHttpRequest(bytes, HttpLimits{});
    for (const ControlAccess& access : {ControlAccess{"127.0.0.1", ""}, ControlAccess{"0.0.0.0", "t0ken"}}) {
        Emulator emulator;
        FrameRing ring;
        FrameEvent event;
        event.local = "127.0.0.1:8000";
        event.direction = Direction::fromHost;
        event.bytes = {0x01, 0x10, 0x00, 0x00, 0x11};
        event.meaning = "read command";
        ring.add(event);
        ring.add(event);
        ControlApi api(emulator, ring, access);
        if (const auto* request = std::get_if<HttpRequest>(&parsed)) {
            if (const auto refused = api.screen(*request)) check(*refused);
            check(api.handle(*request));
        } else {
            const auto& [status, reason] = std::get<std::pair<int, std::string>>(parsed);
            check(api.refuse(status, reason));
        }
    }
    return 0;
}
