// morlune read: the one-shot read, IPGetData.
#include <algorithm>

#include "commands.h"
#include "morlune.h"

namespace morlune::cli {

Outcome runRead(const ReadArgs& args) {
    const Bytes command = hexOption("--cmd", args.command);
    // The command, the spare byte for its checksum, and at least two bytes in
    // all, since the library reads byte 1 as the command code.
    Bytes cmd(std::max<std::size_t>(command.size() + 1, 2), 0);
    std::copy(command.begin(), command.end(), cmd.begin());
    // replyLen bytes plus one for the reply's checksum, which is read at reply[length] below.
    Bytes reply(static_cast<std::size_t>(args.replyLen) + 1, 0);

    // Counts only the user's bytes, not the spare checksum slot.
    const auto cmdLen = static_cast<std::int32_t>(command.size());
    std::int64_t elapsedMs = 0;
    // Times the whole library call for the elapsed_ms field.
    const std::int32_t result =
        timed([&] { return IPGetData(cmdLen, cmd.data(), args.replyLen, reply.data(), args.address.c_str()); },
              elapsedMs);

    Outcome outcome("read", Operation::read);
    outcome.set("address", args.address + ":8000");
    // Result 1 is the read's only way of saying nothing was sent.
    if (result == 1)
        outcome.set("connection", "none");
    else
        outcome.set("frame", kit::hex(kit::withSum(command)));
    // On result 4 the reply still shows, with its received checksum beside the one kit::sum8
    // computes over the reply; result 0 with replyLen 0 shows neither.
    if ((result == 0 && args.replyLen > 0) || result == 4) {
        const auto length = static_cast<std::size_t>(args.replyLen);
        outcome.set("reply", kit::hex(reply.data(), length));
        outcome.set("checksum", kit::hex(&reply[length], 1));
        if (result == 4) outcome.set("expected_checksum", kit::hex(Bytes{kit::sum8(reply.data(), length)}));
    }
    outcome.set("elapsed_ms", elapsedMs);
    outcome.result = result;
    return outcome;
}

void addRead(CLI::App& app, Common& common) {
    auto args = std::make_shared<ReadArgs>();
    auto* sub = app.add_subcommand("read", "One-shot read (IPGetData) from port 8000");
    addAddress(*sub, args->address);
    sub->add_option("--cmd", args->command, "Command bytes in hex; the client adds room for the checksum")->required();
    sub->add_option("--reply-len", args->replyLen, "Reply bytes expected before the reply's checksum")
        ->required()
        ->check(CLI::Range(0, 1 << 24));
    sub->footer(R"(
Sends the command with its checksum, waits for replyLen bytes and their
checksum, checks it and acknowledges. Prints the frame, the reply and its
checksum. Exit status: the result, 0 to 4.
Example: morlune read 192.0.2.10 --cmd "01 10 00 00" --reply-len 16)");
    setAction(*sub, common, args, runRead);
}

}  // namespace morlune::cli
