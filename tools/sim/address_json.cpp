/*
 * Turns address states, fault groups and per-fault result counts into the control API's JSON. It
 * also reads a fault list sent to the API and maps fault and result names back to their values.
 * The name readers and the summary both walk allFaults and allOutcomes, so a value missing from
 * those arrays is neither read nor summarised.
 */
#include "address_json.h"

#include <stdexcept>

#include "morlune_kit/lists.h"

namespace morlune::sim {

namespace {

using nlohmann::json;

// Every fault and every result in one array each, in the order the summary rows and name lookups
// follow.
constexpr AddressFault allFaults[] = {AddressFault::none, AddressFault::offline, AddressFault::slow,
                                      AddressFault::badChecksum, AddressFault::close};
constexpr Outcome allOutcomes[] = {Outcome::none,    Outcome::answered, Outcome::taken,
                                   Outcome::refused, Outcome::silent,   Outcome::closed};

// Milliseconds since the system clock's epoch, as a double for JSON.
double epochMs(std::chrono::system_clock::time_point at) {
    return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

// A negative code stands for any code. Otherwise the code is cut to one byte and written with
// kit::hex.
json code(int value) {
    if (value < 0) return "any";
    const auto byte = static_cast<std::uint8_t>(value);
    return kit::hex(&byte, 1);
}

}  // namespace

json addressJson(const AddressState& s, const std::vector<BehaviourEntry>& behaviours, bool whole) {
    // Connections alone do not count as being seen, so lastSeen stays null until a command, write,
    // list or bad checksum arrives.
    const bool seen = s.commands + s.writes + s.lists + s.badChecksums > 0;
    json state = {{"address", kit::dottedAddress(s.address)},
                  {"fault", faultName(s.fault)},
                  {"result", outcomeName(s.last)},
                  {"connections", s.connections},
                  {"commands", s.commands},
                  {"writes", s.writes},
                  {"lists", s.lists},
                  {"badChecksums", s.badChecksums},
                  {"lastSeen", seen ? json(epochMs(s.lastSeen)) : json()},
                  {"blackList", nullptr},
                  {"lastWrite", nullptr},
                  {"behaviours", json::array()}};
    for (const BehaviourEntry& b : behaviours)
        state["behaviours"].push_back({{"code", code(b.code)}, {"set", json::parse(b.description)}});
    // blackList stays null until a list has arrived.
    if (const SeenList* list = s.blackList.get()) {
        json& out = state["blackList"];
        out = {{"device", s.listDevice},
               {"count", list->numbers},
               {"lowest", list->lowest},
               {"highest", list->highest},
               {"form", list->singleEntry ? "single" : "bitmap"},
               {"sound", list->sound},
               {"at", epochMs(s.listAt)}};
        // The numbers are decoded from the shared block only for the whole view. A page of many
        // addresses gets the count and range only.
        if (whole) out["numbers"] = kit::decodeListBlock(list->block).numbers;
    }
    if (s.lastWrite) {
        const SeenWrite& write = *s.lastWrite;
        // The data length is one less than the block's size, and 0 when there is no block. For
        // example, a block of 5 bytes reports 4.
        const std::size_t block = write.data ? write.data->size() : 0;
        json& out = state["lastWrite"];
        out = {{"code", code(write.code)},
               {"command", kit::hex(write.command)},
               {"dataLength", block > 0 ? block - 1 : 0},
               {"sound", write.sound}};
        // The whole view writes the block in hex, or an empty string when the write kept no block.
        if (whole) out["block"] = write.data ? kit::hex(*write.data) : "";
    }
    return state;
}

json faultsJson(const std::vector<FaultGroup>& groups, std::size_t devices) {
    json list = json::array();
    for (const FaultGroup& group : groups) {
        json addresses = json::array();
        for (const std::uint32_t address : group.addresses) addresses.push_back(kit::dottedAddress(address));
        // The share is written back as given: "10%" for a per cent, "25" for a number of devices.
        json one = {{"spec", group.spec.text()},
                    {"fault", faultName(group.spec.fault)},
                    {"share", std::to_string(group.spec.amount) + (group.spec.percent ? "%" : "")},
                    {"seed", group.spec.seed},
                    {"count", group.addresses.size()},
                    {"runs", addressRuns(group.addresses)},
                    {"addresses", std::move(addresses)}};
        // Only slow faults carry a delay, so delayMs appears for them alone.
        if (group.spec.fault == AddressFault::slow) one["delayMs"] = group.spec.delay.count();
        list.push_back(std::move(one));
    }
    return {{"devices", devices}, {"faults", std::move(list)}};
}

std::vector<FaultSpec> readFaults(const std::string& body) {
    json root;
    try {
        root = json::parse(body);
    } catch (const json::exception& e) {
        throw std::runtime_error(std::string("faults: not JSON: ") + e.what());
    }
    // The body must be an object with exactly one key, faults, holding an array. An extra key is
    // refused too.
    if (!root.is_object() || !root.contains("faults") || root.size() != 1 || !root["faults"].is_array())
        throw std::runtime_error(R"(faults: expected {"faults": ["offline:10%:seed=7", ...]})");
    std::vector<FaultSpec> specs;
    for (std::size_t i = 0; i < root["faults"].size(); ++i) {
        const json& item = root["faults"][i];
        const std::string where = "faults[" + std::to_string(i) + "]: ";
        // Each item's error names its index, such as "faults[2]: ", so the sender can find the
        // item.
        if (!item.is_string())
            throw std::runtime_error(where + "expected text such as \"offline:10%:seed=7\", got " + item.type_name());
        const auto spec = readFaultSpec(item.get<std::string>());
        // readFaultSpec reports problems rather than throwing, and the problem text is passed on
        // under the item's index.
        if (!spec.value) throw std::runtime_error(where + spec.problem);
        specs.push_back(*spec.value);
    }
    return specs;
}

void AddressSummary::add(const AddressState& state) {
    // The enum values index the table directly, so each fault must be below 5 and each result
    // below 6.
    ++counts_[static_cast<std::size_t>(state.fault)][static_cast<std::size_t>(state.last)];
}

// One row per fault in allFaults order, each listing every result, zeros included. A row's devices
// is the sum of its results.
nlohmann::json AddressSummary::toJson() const {
    nlohmann::json rows = nlohmann::json::array();
    for (const AddressFault fault : allFaults) {
        const std::size_t f = static_cast<std::size_t>(fault);
        nlohmann::json results = nlohmann::json::object();
        std::size_t devices = 0;
        for (const Outcome outcome : allOutcomes) {
            const std::size_t n = counts_[f][static_cast<std::size_t>(outcome)];
            results[outcomeName(outcome)] = n;
            devices += n;
        }
        rows.push_back({{"fault", faultName(fault)}, {"devices", devices}, {"results", std::move(results)}});
    }
    return rows;
}

namespace {

// Compares the text with each value's name in turn. On a miss, value is left untouched and false
// is returned.
template <class Value, std::size_t count>
bool readName(const std::string& text, const Value (&all)[count], const char* (*nameOf)(Value), Value& value) {
    for (const Value one : all)
        if (text == nameOf(one)) {
            value = one;
            return true;
        }
    return false;
}

}  // namespace

bool readFaultName(const std::string& text, AddressFault& fault) { return readName(text, allFaults, faultName, fault); }

bool readOutcomeName(const std::string& text, Outcome& outcome) {
    return readName(text, allOutcomes, outcomeName, outcome);
}

}  // namespace morlune::sim
