// morlune blacklist: the one-shot black-list download, IPsendBlack, of a list
// put in the form the device can take whole.
#include "commands.h"
#include "hostio.h"
#include "morlune.h"
#include "progress.h"

namespace morlune::cli {

// Numbers come from the arguments, then the file, and are parsed and prepared into the sorted
// list. Either failure throws UsageError before any connection is made.
Outcome runBlackList(const BlackListArgs& args) {
    std::string text;
    // Each argument ends with a newline, so two arguments, or the last argument and the file's
    // first line, are never joined into one number.
    for (const auto& item : args.numbers) text += item + "\n";
    if (!args.file.empty()) text += readInput(args.file);
    const auto numbers = parseNumbers(text);
    if (!numbers.value) throw UsageError(numbers.error);
    const auto list = prepareBlackList(*numbers.value);
    if (!list.value) throw UsageError(list.error);

    const std::vector<std::uint32_t>& sorted = list.value->numbers;
    const Bytes entries = kit::listEntries(sorted);
    // count is the number of numbers, not the length of entries in bytes.
    const auto count = static_cast<std::int32_t>(sorted.size());
    const Estimate estimate = blackListEstimate(sorted);
    std::int32_t result;
    std::int64_t elapsedMs = 0;
    {
        // The progress display exists only inside this block, around the one timed call.
        Progress progress("sending " + std::to_string(count) + " numbers", estimate);
        // An empty list still needs a valid pointer.
        const std::uint8_t none[3] = {};
        result = timed(
            [&] { return IPsendBlack(args.device, count, count > 0 ? entries.data() : none, args.address.c_str()); },
            elapsedMs);
    }

    Outcome outcome("blacklist", Operation::blackList);
    outcome.set("address", args.address + ":8000");
    outcome.set("device", args.device);
    outcome.set("numbers", count);
    outcome.set("repeats_dropped", static_cast<std::int64_t>(list.value->repeatsDropped));
    if (count > 0) {
        outcome.set("range", std::to_string(sorted.front()) + "-" + std::to_string(sorted.back()));
        outcome.set("form", count == 1 ? "single entry" : "bitmap");
        outcome.set("block_length", blackListBlockLength(sorted));
    }
    outcome.set("elapsed_ms", elapsedMs);
    // For result 1, causeOfResultOne judges from the elapsed time against the pacing estimate
    // whether a connection was made. That answer is reported as none, unknown or made, with its
    // message.
    if (result == 1) {
        const FailedCall cause = causeOfResultOne(elapsedMs, 2, estimate.pacingMs);
        outcome.set("connection", cause == FailedCall::notConnected ? "none"
                                  : cause == FailedCall::cannotTell ? "unknown" : "made");
        outcome.set("cause", causeMessage(cause));
    }
    outcome.result = result;
    return outcome;
}

// args is shared so that it outlives this function and stays available to the action that
// setAction installs.
void addBlackList(CLI::App& app, Common& common) {
    auto args = std::make_shared<BlackListArgs>();
    auto* sub = app.add_subcommand("blacklist", "One-shot black-list download (IPsendBlack) to port 8000");
    addAddress(*sub, args->address);
    sub->add_option("--device", args->device, "Device number (its low 8 bits go on the wire)")->required();
    sub->add_option("numbers", args->numbers, "Numbers and ranges such as 100-200");
    sub->add_option("--file", args->file, "File of numbers and ranges ('#' comments; '-': standard input)");
    sub->footer(R"(
Numbers are sorted and each sent once; a list of two or more covers 1 to
130000, a single number may go up to 131071. The largest list takes about
22 s; on a terminal an estimate of the progress shows meanwhile (the library
reports none). Exit status: the result, 0, 1, 2 or 6.
Example: morlune blacklist 192.0.2.10 --device 1 100-200 250 --file more.txt)");
    setAction(*sub, common, args, runBlackList);
}

}  // namespace morlune::cli
