// morlune write: the one-shot write, IPSendData, with a progress estimate for
// long blocks.
#include "commands.h"
#include "input.h"
#include "morlune.h"
#include "morlune_kit/values.h"
#include "progress.h"

namespace morlune::cli {

Outcome runWrite(const WriteArgs& args) {
    // Both buffers get their spare byte for the checksum.
    Bytes data = args.dataFile.empty() ? args.data : readDataFile("--data-file", args.dataFile, kit::largestOneShotLength);
    const auto dataLen = static_cast<std::int32_t>(data.size());
    const std::uint8_t dataSum = kit::sum8(data);
    data.push_back(0);
    Bytes cmd(args.command);
    cmd.push_back(0);

    const auto cmdLen = static_cast<std::int32_t>(args.command.size());
    const Estimate estimate = writeEstimate(dataLen, args.command[1]);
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
    if (cause == FailedCall::connectedThenFailed) outcome.set("frame", kit::hex(kit::withSum(args.command)));
    outcome.set("data_length", dataLen);
    if (dataLen > 0) outcome.set("data_checksum", kit::hex(Bytes{dataSum}));
    outcome.set("elapsed_ms", elapsedMs);
    if (result == 1) showResultOne(outcome, cause);
    outcome.result = result;
    return outcome;
}

}  // namespace morlune::cli
