// morlune blacklist: the one-shot black-list download, IPsendBlack, of a list
// put in the form the device can take whole.
#include "commands.h"
#include "input.h"
#include "morlune.h"
#include "progress.h"

namespace morlune::cli {

namespace {

// Where the numbers come from: the arguments, then the file.
struct Source {
    // name appears in messages. reader adds to the one NumberSet shared by all sources. file tells
    // whether line numbers can be given.
    std::string name;
    kit::NumberReader reader;
    bool file;
};

// Where the number that makes the list refused was named: " (FILE, line N)".
std::string whereNamed(ListProblem problem, const kit::NumberSet& set, const std::vector<Source>& sources) {
    // The first source that gave any numbers and holds the offending one wins. For zero that
    // source's smallest number is 0; for beyondBitmap its largest equals the set's largest. Any
    // other problem gives an empty string.
    for (const Source& source : sources) {
        const kit::NumberReader& r = source.reader;
        if (r.given() == 0) continue;
        const bool zero = problem == ListProblem::zero && r.smallest() == 0;
        const bool beyond = problem == ListProblem::beyondBitmap && r.largest() == set.largest();
        if (!zero && !beyond) continue;
        if (!source.file) return " (" + source.name + ")";
        return " (" + source.name + ", line " + std::to_string(zero ? r.smallestLine() : r.largestLine()) + ")";
    }
    return {};
}

}  // namespace

BlackList readBlackList(const std::vector<std::string>& numbers, const std::string& file) {
    kit::NumberSet set;
    std::vector<Source> sources;
    // The arguments come first, so whereNamed blames them before the file when both hold the
    // offending number.
    sources.push_back({"the arguments", kit::NumberReader(set), false});
    for (const auto& item : numbers) {
        kit::NumberReader& reader = sources.back().reader;
        // Each item is read and finished on its own. The first bad item throws a Refusal tied to
        // the numbers option, before the file is opened.
        if (reader.read(item) && reader.finish()) continue;
        Refusal refusal("numbers: " + reader.problem());
        refusal.option = "numbers";
        throw refusal;
    }
    if (!file.empty()) {
        // The file's name is used as given, except that "-" is reported as standard input.
        sources.push_back({file == "-" ? "standard input" : file, kit::NumberReader(set), true});
        readNumbersFile("--file", file, sources.back().reader);
    }
    // The list's problems, such as zero or a number beyond the bitmap, can only be judged on the
    // whole set, after every source is read.
    const ListProblem problem = blackListProblem(set);
    if (problem != ListProblem::none)
        throw Refusal(listProblemMessage(problem, set) + whereNamed(problem, set, sources));
    BlackList list;
    // Repeats are counted by each reader, so the total is summed over the sources.
    for (const Source& source : sources) list.repeats += source.reader.repeats();
    list.numbers = set.ascending();
    return list;
}

// The list is read and checked before any connection, so a Refusal from readBlackList leaves the
// device untouched.
Outcome runBlackList(const BlackListArgs& args) {
    const BlackList list = readBlackList(args.numbers, args.file);
    const std::uint64_t repeats = list.repeats;
    const std::vector<std::uint32_t>& sorted = list.numbers;
    const Bytes entries = kit::listEntries(sorted);
    const auto count = static_cast<std::int32_t>(sorted.size());
    const Estimate estimate = blackListEstimate(sorted);
    std::int32_t result;
    std::int64_t elapsedMs = 0;
    {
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
    // The sum of the readers' repeat counts.
    outcome.set("repeats_dropped", repeats);
    if (count > 0) {
        outcome.set("range", std::to_string(sorted.front()) + "-" + std::to_string(sorted.back()));
        outcome.set("form", count == 1 ? "single entry" : "bitmap");
        outcome.set("block_length", blackListBlockLength(sorted));
    }
    outcome.set("elapsed_ms", elapsedMs);
    // Only result 1 gets a judged cause: whether a connection was made, from the elapsed time and
    // the pacing estimate.
    if (result == 1) showResultOne(outcome, causeOfResultOne(elapsedMs, 2, estimate.pacingMs));
    outcome.result = result;
    return outcome;
}

}  // namespace morlune::cli
