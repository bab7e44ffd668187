/*
 * Reads listen ranges and fault specs from their text forms, writes address lists back as runs,
 * and picks which device addresses each fault applies to. readFaultSpec checks a spec's parts in
 * order: fault name, share, then optional seed and delay. pickFaulty applies the specs in order,
 * each drawing its devices from those no earlier spec took. It uses a generator seeded by the
 * spec, so the same specs and devices always give the same picks.
 */
#include "morlune_sim/addresses.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace morlune::sim {

namespace {

// The largest delay a slow fault may ask for, in milliseconds: one hour.
constexpr std::int64_t mostDelayMs = 3600000;

struct FaultName {
    AddressFault fault;
    const char* name;
};
// none comes first, and readFaultSpec starts its search after it, so "none" can be named in output
// but not given as a fault.
constexpr FaultName faultNames[] = {
    {AddressFault::none, "none"},
    {AddressFault::offline, "offline"},
    {AddressFault::slow, "slow"},
    {AddressFault::badChecksum, "badChecksum"},
    {AddressFault::close, "close"},
};

// A small generator whose sequence is fixed by its seed on every platform
// (the standard's distributions are not).
struct SplitMix {
    std::uint64_t state;
    // Each call moves the state on by a fixed step and mixes the result, so a given seed always
    // yields the same sequence.
    std::uint64_t next() {
        std::uint64_t z = state += 0x9E3779B97F4A7C15ULL;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
};

}  // namespace

// A single address is written alone, a run as "first-last".
std::string ListenRange::addresses() const {
    if (count == 1) return kit::dottedAddress(first);
    return kit::dottedAddress(first) + "-" + kit::dottedAddress(last());
}

kit::Reading<ListenRange> readListenRange(std::string_view text) {
    ListenRange range;
    // The port follows the last colon. With no colon the whole text is the address part and the
    // port keeps its default.
    const std::size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        const auto port = kit::readListenPort(text.substr(colon + 1));
        if (!port.value) return {std::nullopt, "port: " + port.problem + "; expected a port from 0 to 65535"};
        range.port = *port.value;
    }
    const auto run = kit::readAddressRange(text.substr(0, colon), mostListenAddresses);
    if (!run.value) return {std::nullopt, run.problem};
    range.first = run.value->first;
    range.count = run.value->count;
    // Port 0 would give each address a different free port, so a run of more than one address must
    // name a port.
    if (range.count > 1 && range.port == 0)
        return {std::nullopt, "port 0 takes any free port, another at each address: a run of addresses needs a port"};
    return {range, {}};
}

std::string addressRuns(const std::vector<std::uint32_t>& sorted) {
    std::string text;
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t end = i;
        while (end + 1 < sorted.size() && sorted[end + 1] == sorted[end] + 1) ++end;
        if (!text.empty()) text += ", ";
        text += kit::dottedAddress(sorted[i]);
        if (end > i) {
            text += '-';
            text += kit::dottedAddress(sorted[end]);
        }
        i = end + 1;
    }
    return text;
}

// A value missing from the table is named "none".
const char* faultName(AddressFault fault) {
    for (const FaultName& f : faultNames)
        if (f.fault == fault) return f.name;
    return "none";
}

// Writes the spec back in the form readFaultSpec reads. For example:
// "slow:10%:seed=7:delayMs=250".
std::string FaultSpec::text() const {
    std::string spec = std::string(faultName(fault)) + ":" + std::to_string(amount) + (percent ? "%" : "");
    if (seeded) spec += ":seed=" + std::to_string(seed);
    if (fault == AddressFault::slow) spec += ":delayMs=" + std::to_string(delay.count());
    return spec;
}

// A per cent is rounded half up: 10% of 25 devices is (250 + 50) / 100 = 3. A plain number is
// returned as given, whatever the device count.
std::uint32_t FaultSpec::countOf(std::size_t devices) const {
    if (!percent) return amount;
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(devices) * amount + 50) / 100);
}

kit::Reading<FaultSpec> readFaultSpec(std::string_view text) {
    std::vector<std::string_view> parts;
    // Splits at every colon. Empty text gives one empty part, which then fails as an unknown fault
    // name.
    for (std::size_t at = 0;;) {
        const std::size_t colon = text.find(':', at);
        parts.push_back(text.substr(at, colon - at));
        if (colon == std::string_view::npos) break;
        at = colon + 1;
    }
    FaultSpec spec;
    const auto known = std::find_if(std::begin(faultNames) + 1, std::end(faultNames),
                                    [&](const FaultName& f) { return parts[0] == f.name; });
    if (known == std::end(faultNames))
        return {std::nullopt, "fault " + kit::quoted(parts[0]) + ": expected offline, slow, badChecksum or close"};
    spec.fault = known->fault;
    // The share is the second part and cannot be left out.
    if (parts.size() < 2) return {std::nullopt, "no share: give a per cent (10%) or a number of devices (25)"};
    std::string_view share = parts[1];
    // A trailing % makes the share a per cent from 0 to 100. Otherwise it is a device count up to
    // mostListenAddresses.
    spec.percent = !share.empty() && share.back() == '%';
    if (spec.percent) share.remove_suffix(1);
    const auto amount = kit::readInteger(share, 0, spec.percent ? 100 : mostListenAddresses);
    if (!amount.value)
        return {std::nullopt, "share " + kit::quoted(parts[1]) + ": " + amount.problem + "; expected " +
                                  (spec.percent ? "a per cent " + kit::rangeText(0, 100)
                                                : "a number of devices " + kit::rangeText(0, mostListenAddresses)) +
                                  " or a per cent such as 10%"};
    spec.amount = static_cast<std::uint32_t>(*amount.value);
    bool delayGiven = false;
    // The remaining parts are key=value pairs. seed may appear once; delayMs may appear once and
    // only for slow. Anything else, or a repeat, refuses the whole spec.
    for (std::size_t i = 2; i < parts.size(); ++i) {
        const std::size_t equals = parts[i].find('=');
        const std::string_view key = parts[i].substr(0, equals);
        const std::string_view value = equals == std::string_view::npos ? std::string_view() : parts[i].substr(equals + 1);
        if (key == "seed" && !spec.seeded) {
            const auto seed = kit::readInteger(value, 0, std::numeric_limits<std::int64_t>::max());
            if (!seed.value) return {std::nullopt, "seed " + kit::quoted(value) + ": " + seed.problem};
            spec.seed = static_cast<std::uint64_t>(*seed.value);
            spec.seeded = true;
        } else if (key == "delayMs" && spec.fault == AddressFault::slow && !delayGiven) {
            const auto delay = kit::readInteger(value, 0, mostDelayMs);
            if (!delay.value)
                return {std::nullopt, "delayMs " + kit::quoted(value) + ": " + delay.problem + "; expected " +
                                          kit::rangeText(0, mostDelayMs)};
            spec.delay = std::chrono::milliseconds(*delay.value);
            delayGiven = true;
        } else {
            return {std::nullopt, kit::quoted(parts[i]) + ": expected seed=N" +
                                      std::string(spec.fault == AddressFault::slow ? " or delayMs=N" : "") +
                                      ", each once"};
        }
    }
    return {spec, {}};
}

std::vector<std::vector<std::uint32_t>> pickFaulty(const std::vector<FaultSpec>& specs,
                                                   const std::vector<std::uint32_t>& devices) {
    // Devices already given a fault are removed from left, so no device gets two faults.
    std::vector<std::uint32_t> left = devices;
    std::vector<std::vector<std::uint32_t>> picks;
    for (const FaultSpec& spec : specs) {
        // The count is taken from all devices, not from those left, so 50% twice uses every device
        // and a third spec would be refused.
        const std::uint32_t count = spec.countOf(devices.size());
        if (count > left.size())
            throw std::invalid_argument(spec.text() + " asks for " + std::to_string(count) + " devices, and " +
                                        std::to_string(left.size()) + " are left without a fault");
        // The first `count` places of a shuffle drawn from the seed.
        SplitMix random{spec.seed};
        // A partial Fisher-Yates shuffle. With 5 devices left and a count of 2, place 0 swaps with
        // a place drawn from 0 to 4, then place 1 with one drawn from 1 to 4.
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto j = i + static_cast<std::size_t>(random.next() % (left.size() - i));
            std::swap(left[i], left[j]);
        }
        std::vector<std::uint32_t> picked(left.begin(), left.begin() + count);
        std::sort(picked.begin(), picked.end());
        left.erase(left.begin(), left.begin() + count);
        // The rest is sorted again, so the next spec draws from the same order whatever this
        // shuffle did.
        std::sort(left.begin(), left.end());
        picks.push_back(std::move(picked));
    }
    return picks;
}

}  // namespace morlune::sim
