// morlune raw: one held-connection exchange of the host's own bytes, with
// IPComm, IPget or IPsend.
#include <algorithm>
#include <memory>

#include "commands.h"
#include "morlune.h"

namespace morlune::cli {

Outcome runRaw(const RawArgs& args) {
    Outcome outcome("raw", args.operation);
    // The library takes the port's low 16 bits; a value passed on as it is
    // shows what went out beside what was given.
    const std::int32_t wirePort = args.port & 0xFFFF;
    outcome.set("address", args.address + ":" + std::to_string(wirePort));
    if (wirePort != args.port) outcome.set("port_given", args.port);
    outcome.set("op", args.operation == Operation::comm ? "comm" : args.operation == Operation::get ? "get" : "send");
    const std::int32_t sock = ipConnectDevice(args.address.c_str(), args.port);
    if (sock == -1) return outcome;

    const auto sendLen = static_cast<std::int32_t>(args.send.size());
    // Left unwritten, so that memory is only taken as bytes arrive.
    const auto reply =
        std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(std::max(args.recvLen, 0)) + 1);
    const std::int32_t dataLen = args.dataLen.value_or(sendLen);
    std::int32_t result = 0;
    switch (args.operation) {
        case Operation::comm: result = IPComm(sendLen, args.send.data(), args.recvLen, reply.get(), 0, sock); break;
        case Operation::get: result = IPget(sendLen, args.send.data(), args.recvLen, reply.get(), sock); break;
        default: result = IPsend(sendLen, args.send.data(), dataLen, 0, sock); break;
    }
    ipCloseDevice(sock);

    outcome.set("sent", kit::hex(args.send));
    if (args.operation == Operation::send)
        outcome.set("data_length", dataLen);
    else if (result == 0 && args.recvLen >= 0)
        outcome.set("reply", kit::hex(reply.get(), static_cast<std::size_t>(args.recvLen)));
    outcome.result = result;
    return outcome;
}

}  // namespace morlune::cli
