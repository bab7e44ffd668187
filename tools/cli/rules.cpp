#include "hostio.h"

#include <algorithm>
#include <charconv>

namespace morlune::cli {

namespace {

// Splits on the separators, dropping empty tokens.
template <typename Pred>
std::vector<std::string_view> tokens(std::string_view text, Pred separator) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || separator(text[i])) {
            if (i > start) out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

std::optional<std::uint32_t> decimal(std::string_view token) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc{} || end != token.data() + token.size()) return std::nullopt;
    return value;
}

std::string quoted(std::string_view token) {
    std::string text(1, '\'');
    text.append(token);
    text.push_back('\'');
    return text;
}

}  // namespace

Parsed<std::vector<std::uint32_t>> parseNumbers(std::string_view text) {
    // Comments go first, line by line.
    std::string plain;
    bool comment = false;
    for (char c : text) {
        if (c == '#') comment = true;
        if (c == '\n') comment = false;
        plain += comment ? ' ' : c;
    }
    const auto separator = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ','; };
    std::vector<std::uint32_t> numbers;
    for (std::string_view token : tokens(std::string_view(plain), separator)) {
        const std::size_t dash = token.find('-', 1);
        const auto first = decimal(token.substr(0, dash));
        const auto last = dash == std::string_view::npos ? first : decimal(token.substr(dash + 1));
        if (!first || !last)
            return {std::nullopt, "not a number or range: " + quoted(token)};
        if (*first > kit::largestEntryNumber || *last > kit::largestEntryNumber)
            return {std::nullopt, "beyond 131071, the largest number a list entry holds: " + quoted(token)};
        if (*last < *first) return {std::nullopt, "range runs downwards: " + quoted(token)};
        for (std::uint32_t n = *first; n <= *last; ++n) numbers.push_back(n);
    }
    return {numbers, {}};
}

Parsed<BlackList> prepareBlackList(std::vector<std::uint32_t> numbers) {
    std::sort(numbers.begin(), numbers.end());
    const std::size_t given = numbers.size();
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    const std::size_t repeats = given - numbers.size();
    if (!numbers.empty() && numbers.front() < 1)
        return {std::nullopt, "0 is not a list number: numbers start at 1"};
    if (numbers.size() >= 2 && numbers.back() > kit::largestListNumber) {
        const auto beyond = static_cast<std::size_t>(
            numbers.end() - std::upper_bound(numbers.begin(), numbers.end(), kit::largestListNumber));
        return {std::nullopt, "a list of two or more numbers covers 1 to 130000 only; " + std::to_string(beyond) +
                                  (beyond == 1 ? " number" : " numbers") + " above it (largest " +
                                  std::to_string(numbers.back()) + ") would be left out"};
    }
    return {BlackList{std::move(numbers), repeats}, {}};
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
    // early): one or more timed-out attempts look like this.
    constexpr std::int64_t slackMs = 150;
    for (int timedOut = 1; timedOut <= attempts; ++timedOut) {
        const std::int64_t spent = timedOut * connectWaitMs;
        if (elapsedMs >= spent && elapsedMs < spent + slackMs) return FailedCall::cannotTell;
    }
    return FailedCall::connectedThenFailed;
}

}  // namespace morlune::cli
