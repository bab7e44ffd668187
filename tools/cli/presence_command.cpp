// morlune presence: the two-stage presence query, iPonNet, over a held
// connection of its own.
#include "commands.h"
#include "morlune.h"

namespace morlune::cli {

Outcome runPresence(const PresenceArgs& args) {
    Outcome outcome("presence", Operation::presence);
    outcome.set("address", args.address + ":" + std::to_string(args.port));
    const std::int32_t sock = ipConnectDevice(args.address.c_str(), args.port);
    if (sock == -1) return outcome;

    // out is written only when the device echoes its number; a first byte that
    // cannot be the echo tells the two cases apart.
    std::uint8_t out[7] = {static_cast<std::uint8_t>(args.device ^ 0xFF)};
    const std::int32_t result = iPonNet(args.device, out, sock);
    ipCloseDevice(sock);

    outcome.set("device", args.device);
    if (result == 0) {
        const bool echoed = out[0] == args.device;
        outcome.set("echoed", echoed);
        if (echoed) outcome.set("answer", kit::hex(out, 7));
    }
    outcome.result = result;
    return outcome;
}

}  // namespace morlune::cli
