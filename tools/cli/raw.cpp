// morlune raw: one held-connection exchange of the host's own bytes, with
// IPComm, IPget or IPsend.
#include <algorithm>

#include "commands.h"
#include "morlune.h"

namespace morlune::cli {

Outcome runRaw(const RawArgs& args) {
    // The hex is parsed before any connection opens.
    const Bytes bytes = hexOption("--send", args.send);
    Operation operation;
    if (args.operation == "comm") operation = Operation::comm;
    else if (args.operation == "get") operation = Operation::get;
    else if (args.operation == "send") operation = Operation::send;
    else throw UsageError("--op must be comm, get or send");

    Outcome outcome("raw", operation);
    // Only the port's low 16 bits are shown, e.g. 74536 shows as 9000; the full value goes to
    // ipConnectDevice.
    outcome.set("address", args.address + ":" + std::to_string(args.port & 0xFFFF));
    outcome.set("op", args.operation);
    const std::int32_t sock = ipConnectDevice(args.address.c_str(), args.port);
    // -1 means no connection: result stays unset, and print reports it as not connected.
    if (sock == -1) return outcome;

    const auto sendLen = static_cast<std::int32_t>(bytes.size());
    // One byte more than recvLen, so the buffer is never empty; a negative recvLen counts as 0
    // here.
    Bytes reply(static_cast<std::size_t>(std::max(args.recvLen, 0)) + 1, 0);
    std::int32_t result = 0;
    // A negative dataLen is the unset default and becomes the number of bytes sent.
    const std::int32_t dataLen = args.dataLen < 0 ? sendLen : args.dataLen;
    switch (operation) {
        case Operation::comm: result = IPComm(sendLen, bytes.data(), args.recvLen, reply.data(), 0, sock); break;
        case Operation::get: result = IPget(sendLen, bytes.data(), args.recvLen, reply.data(), sock); break;
        // send passes dataLen, which sets how long the library waits for its answer, and nothing
        // is received into reply.
        default: result = IPsend(sendLen, bytes.data(), dataLen, 0, sock); break;
    }
    // Closed before the outcome is filled, on every path that got past the connect.
    ipCloseDevice(sock);

    outcome.set("sent", kit::hex(bytes));
    if (operation == Operation::send)
        outcome.set("data_length", dataLen);
    else if (result == 0)
        outcome.set("reply", kit::hex(reply.data(), static_cast<std::size_t>(args.recvLen)));
    outcome.result = result;
    return outcome;
}

void addRaw(CLI::App& app, Common& common) {
    auto args = std::make_shared<RawArgs>();
    auto* sub = app.add_subcommand("raw", "Held-connection exchange (IPComm, IPget or IPsend) of your own bytes");
    addAddress(*sub, args->address);
    addPort(*sub, args->port);
    sub->add_option("--op", args->operation, "comm (default), get or send")
        ->check(CLI::IsMember({"comm", "get", "send"}));
    sub->add_option("--send", args->send, "Bytes to send, in hex, unchanged (no checksum is added)")->required();
    sub->add_option("--recv-len", args->recvLen, "comm, get: exact number of reply bytes")
        ->check(CLI::Range(0, 1 << 24));
    sub->add_option("--data-len", args->dataLen,
                    "send: the data length that sets the wait (0: no wait; default: bytes sent)")
        ->check(CLI::Range(0, 1 << 24));
    sub->footer(R"(
ipConnectDevice, one exchange, ipCloseDevice. The bytes go out as given.
comm: receive --recv-len bytes. get: the same, then send 00 00. send: wait
--data-len / 900 + 2 s for 02 4F. Exit status: 0, 1 (send), 254 for -2,
255 for -1, or 69 when no connection opened.
Example: morlune raw 192.0.2.10 9000 --op get --send "05 A0 00 00 A5" --recv-len 8)");
    setAction(*sub, common, args, runRaw);
}

}  // namespace morlune::cli
