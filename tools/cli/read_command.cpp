// morlune read: the one-shot read, IPGetData.
#include <memory>

#include "commands.h"
#include "morlune.h"

namespace morlune::cli {

Outcome runRead(const ReadArgs& args) {
    // The command and the spare byte for its checksum.
    Bytes cmd(args.command);
    cmd.push_back(0);
    // The reply and its checksum; left unwritten, so that memory is only
    // taken as bytes arrive.
    const auto reply = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(args.replyLen) + 1);

    const auto cmdLen = static_cast<std::int32_t>(args.command.size());
    std::int64_t elapsedMs = 0;
    const std::int32_t result =
        timed([&] { return IPGetData(cmdLen, cmd.data(), args.replyLen, reply.get(), args.address.c_str()); },
              elapsedMs);

    Outcome outcome("read", Operation::read);
    outcome.set("address", args.address + ":8000");
    // Result 1 is the read's only way of saying nothing was sent.
    if (result == 1)
        outcome.set("connection", "none");
    else
        outcome.set("frame", kit::hex(kit::withSum(args.command)));
    if ((result == 0 && args.replyLen > 0) || result == 4) {
        const auto length = static_cast<std::size_t>(args.replyLen);
        outcome.set("reply", kit::hex(reply.get(), length));
        outcome.set("checksum", kit::hex(&reply[length], 1));
        if (result == 4) outcome.set("expected_checksum", kit::hex(Bytes{kit::sum8(reply.get(), length)}));
    }
    outcome.set("elapsed_ms", elapsedMs);
    outcome.result = result;
    return outcome;
}

}  // namespace morlune::cli
