// morlune presence: the two-stage presence query, iPonNet, over a held
// connection of its own.
#include "commands.h"
#include "morlune.h"

namespace morlune::cli {

Outcome runPresence(const PresenceArgs& args) {
    Outcome outcome("presence", Operation::presence);
    outcome.set("address", args.address + ":" + std::to_string(args.port & 0xFFFF));
    const std::int32_t sock = ipConnectDevice(args.address.c_str(), args.port);
    if (sock == -1) return outcome;

    // out is written only when the device echoes its number; a first byte that
    // cannot be the echo tells the two cases apart.
    const std::uint8_t device = kit::deviceByte(args.device);
    std::uint8_t out[7] = {static_cast<std::uint8_t>(device ^ 0xFF)};
    const std::int32_t result = iPonNet(args.device, out, sock);
    ipCloseDevice(sock);

    outcome.set("device", args.device);
    if (result == 0) {
        const bool echoed = out[0] == device && args.device % 256 >= 0;
        outcome.set("echoed", echoed);
        if (echoed) outcome.set("answer", kit::hex(out, 7));
    }
    outcome.result = result;
    return outcome;
}

void addPresence(CLI::App& app, Common& common) {
    auto args = std::make_shared<PresenceArgs>();
    auto* sub = app.add_subcommand("presence", "Presence query (iPonNet) over a held connection");
    addAddress(*sub, args->address);
    addPort(*sub, args->port);
    sub->add_option("--device", args->device, "Device number")->required();
    sub->footer(R"(
Opens a held connection, runs the two-stage query and closes. Prints the seven
answer bytes when the device echoed its number. Exit status: 0, 3, 255 for -1,
or 69 when no connection opened.
Example: morlune presence 192.0.2.10 9000 --device 5)");
    setAction(*sub, common, args, runPresence);
}

}  // namespace morlune::cli
