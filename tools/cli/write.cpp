// morlune write: the one-shot write, IPSendData, with a progress estimate for
// long blocks.
#include <algorithm>

#include "commands.h"
#include "hostio.h"
#include "morlune.h"
#include "progress.h"

namespace morlune::cli {

Outcome runWrite(const WriteArgs& args) {
    const Bytes command = hexOption("--cmd", args.command);
    Bytes payload;
    if (!args.dataFile.empty()) {
        const std::string contents = readInput(args.dataFile);
        payload.assign(contents.begin(), contents.end());
    } else {
        payload = hexOption("--data", args.data);
    }
    // Both buffers get their spare byte for the checksum; the command has at
    // least two bytes, since the library reads byte 1 as the command code.
    Bytes cmd(std::max<std::size_t>(command.size() + 1, 2), 0);
    std::copy(command.begin(), command.end(), cmd.begin());
    Bytes data(payload.size() + 1, 0);
    std::copy(payload.begin(), payload.end(), data.begin());
    // The code the library will read: byte 1 once the checksum is written
    // (for a one-byte command, that is the checksum).
    const std::uint8_t code = command.size() >= 2 ? command[1] : kit::sum8(command);

    const auto cmdLen = static_cast<std::int32_t>(command.size());
    const auto dataLen = static_cast<std::int32_t>(payload.size());
    const Estimate estimate = writeEstimate(dataLen, code);
    std::int32_t result;
    std::int64_t elapsedMs = 0;
    {
        Progress progress("writing " + std::to_string(dataLen) + " bytes", estimate);
        result = timed([&] { return IPSendData(cmdLen, cmd.data(), dataLen, data.data(), args.address.c_str()); },
                       elapsedMs);
    }

    Outcome outcome("write", Operation::write);
    outcome.set("address", args.address + ":8000");
    const FailedCall cause =
        result == 1 ? causeOfResultOne(elapsedMs, 1, estimate.pacingMs) : FailedCall::connectedThenFailed;
    if (cause == FailedCall::connectedThenFailed)
        outcome.set("frame", kit::hex(kit::withSum(command)));
    else
        outcome.set("connection", cause == FailedCall::notConnected ? "none" : "unknown");
    outcome.set("data_length", dataLen);
    if (dataLen > 0) outcome.set("data_checksum", kit::hex(Bytes{kit::sum8(payload)}));
    outcome.set("elapsed_ms", elapsedMs);
    if (result == 1) outcome.set("cause", causeMessage(cause));
    outcome.result = result;
    return outcome;
}

void addWrite(CLI::App& app, Common& common) {
    auto args = std::make_shared<WriteArgs>();
    auto* sub = app.add_subcommand("write", "One-shot write (IPSendData) to port 8000");
    addAddress(*sub, args->address);
    sub->add_option("--cmd", args->command, "Command bytes in hex")->required();
    auto* dataHex = sub->add_option("--data", args->data, "Data bytes in hex");
    auto* dataFile =
        sub->add_option("--data-file", args->dataFile, "File whose raw bytes are the data ('-': standard input)");
    dataHex->excludes(dataFile);
    sub->footer(R"(
Sends the command and the data block, each with its checksum; blocks over 20
bytes are paced (a progress estimate shows on a terminal). Waits for 02 4F
unless the command code is B5 or B6. Exit status: the result, 0 to 4.
Example: morlune write 192.0.2.10 --cmd "01 20 00 00" --data "DE AD BE EF")");
    setAction(*sub, common, args, runWrite);
}

}  // namespace morlune::cli
