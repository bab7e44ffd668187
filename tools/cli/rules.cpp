#include "rules.h"

#include "morlune_kit/pacing.h"

namespace morlune::cli {

ListProblem blackListProblem(const kit::NumberSet& numbers) {
    if (numbers.empty()) return ListProblem::none;
    if (numbers.smallest() == 0) return ListProblem::zero;
    if (numbers.countFrom() >= 2 && numbers.largest() > kit::largestListNumber)
        return ListProblem::beyondBitmap;
    return ListProblem::none;
}

std::string listProblemMessage(ListProblem problem, const kit::NumberSet& numbers) {
    switch (problem) {
        case ListProblem::none: return {};
        case ListProblem::zero: return "0 is not a list number: numbers start at 1";
        case ListProblem::beyondBitmap: {
            const std::uint32_t beyond = numbers.countFrom(kit::largestListNumber + 1);
            return "a list of two or more numbers covers 1 to 130000 only; " + std::to_string(beyond) +
                   (beyond == 1 ? " number" : " numbers") + " above it (largest " + std::to_string(numbers.largest()) +
                   ") would be left out";
        }
    }
    return {};
}

std::int64_t blackListBlockLength(const std::vector<std::uint32_t>& numbers) {
    return static_cast<std::int64_t>(kit::listBlock(numbers).size());
}

Estimate blackListEstimate(const std::vector<std::uint32_t>& numbers) {
    if (numbers.empty()) return {0, 0};
    const auto block = static_cast<std::size_t>(blackListBlockLength(numbers));
    return {static_cast<std::int64_t>(kit::pacedSendMs(block)), std::int64_t{kit::blackListAckWaitSeconds} * 1000};
}

Estimate writeEstimate(std::int32_t dataLen, std::uint8_t commandCode) {
    if (dataLen <= 0) return {0, 0};
    const auto block = static_cast<std::size_t>(dataLen) + 1;
    const auto paced = static_cast<std::int64_t>(kit::pacedSendMs(block));
    if (kit::isQuietWrite(commandCode)) return {paced, 0};
    return {paced + kit::writeAckPauseMs(block), std::int64_t{kit::writeAckWaitSeconds(block)} * 1000};
}

FailedCall causeOfResultOne(std::int64_t elapsedMs, int attempts, std::int64_t pacingMs) {
    // Connected, the call spends every fixed pause before it can give up; a
    // refused attempt ends far sooner than the shortest of them (10 ms).
    if (elapsedMs < pacingMs) return FailedCall::notConnected;
    // Slack for scheduling and the connect wait's own overrun (waits never end
    // early): one or more timed-out attempts look like this. A loaded
    // machine, Wine above all, overruns by 200 ms; the client must not claim
    // a connection that a slow timeout explains.
    constexpr std::int64_t slackMs = 500;
    for (int timedOut = 1; timedOut <= attempts; ++timedOut) {
        const std::int64_t spent = timedOut * connectWaitMs;
        if (elapsedMs >= spent && elapsedMs < spent + slackMs) return FailedCall::cannotTell;
    }
    return FailedCall::connectedThenFailed;
}

}  // namespace morlune::cli
