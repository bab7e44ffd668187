/*
 * Reads scenario files and behaviour changes from JSON, refusing any unknown key, wrong type or
 * number out of range. Each reader is given the path of the value it reads, such as
 * devices[2].reply. On a bad value it throws a Refusal holding that path. readJson turns a parse
 * error or a Refusal into a runtime_error that starts with the source name. readRoot reads listen
 * addresses, then device reactions, then scripts. readBehaviour reads a single reaction change
 * with an optional code.
 */
#include "morlune_sim/scenario_json.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>

#include "morlune_kit/values.h"
#include "morlune_sim/addresses.h"

namespace morlune::sim {

namespace {

using nlohmann::json;

// The largest counts and times a file may give: far beyond any device, and
// small enough that nothing overflows.
constexpr long long mostBytes = 1 << 24;
// One hour in milliseconds.
constexpr long long mostMs = 3600000;

// A refusal on its way out, with the path of the key it concerns.
struct Refusal {
    // Dotted path of the refused value, such as scripts[0][3].send.
    std::string path;
    // What was wanted, usually followed by what was found.
    std::string expected;
};

[[noreturn]] void refuse(const std::string& path, const std::string& expected, const json& got) {
    // Arrays and objects are described, not printed: printing recurses as
    // deep as they nest, and a file may nest them deeper than any stack.
    std::string shown;
    if (got.is_array())
        shown = "an array of " + std::to_string(got.size()) + (got.size() == 1 ? " item" : " items");
    else if (got.is_object())
        shown = "an object of " + std::to_string(got.size()) + (got.size() == 1 ? " key" : " keys");
    else
        shown = got.dump();
    // Longer text is cut to 37 characters plus "...", so the shown value is at most 40 characters.
    if (shown.size() > 40) shown = shown.substr(0, 37) + "...";
    // A Refusal rather than a runtime_error, so readJson can put the source name in front.
    throw Refusal{path, expected + ", got " + shown};
}

std::string join(std::initializer_list<const char*> names) {
    std::string text;
    // Comma-separated: {"a", "b"} gives "a, b".
    for (const char* name : names) text += (text.empty() ? "" : ", ") + std::string(name);
    return text;
}

void onlyKnownKeys(const json& object, const std::string& path, std::initializer_list<const char*> known) {
    for (const auto& item : object.items()) {
        bool ok = false;
        // A key matching none of the names is refused with its own path.
        for (const char* name : known) ok = ok || item.key() == name;
        if (!ok) throw Refusal{path + "." + item.key(), "unknown key (known here: " + join(known) + ")"};
    }
}

const json& object(const json& value, const std::string& path) {
    if (!value.is_object()) refuse(path, "expected an object", value);
    return value;
}

const json& array(const json& value, const std::string& path) {
    if (!value.is_array()) refuse(path, "expected an array", value);
    return value;
}

long long whole(const json& value, const std::string& path, long long least, long long most) {
    const std::string range = "expected a whole number from " + std::to_string(least) + " to " + std::to_string(most);
    if (!value.is_number_integer()) refuse(path, range, value);
    // Unsigned values above 2^62 become most + 1, so a value too big for long long is refused by
    // the range check below instead of being misread as signed.
    const long long number = value.is_number_unsigned() && value.get<unsigned long long>() > 1ULL << 62
                                 ? most + 1
                                 : value.get<long long>();
    // The refusal shows the value as given, not the replaced number.
    if (number < least || number > most) refuse(path, range, value);
    return number;
}

Bytes bytes(const json& value, const std::string& path) {
    if (!value.is_string()) refuse(path, "expected hex text such as \"02 4F\"", value);
    try {
        // parseHex's invalid_argument is turned into a Refusal at this key's path.
        return kit::parseHex(value.get<std::string>());
    } catch (const std::invalid_argument& e) {
        throw Refusal{path, std::string("expected hex text, two digits to a byte: ") + e.what()};
    }
}

// A number from 0 to 255 or one byte of hex text ("A5").
std::uint8_t byte(const json& value, const std::string& path) {
    const char* expected = "expected a number from 0 to 255, one hex byte such as \"A5\", or \"any\"";
    if (value.is_number_integer()) {
        // Non-negative integers parse as unsigned and negative ones as signed, so this refuses
        // negatives and anything above 255.
        if (!value.is_number_unsigned() || value.get<unsigned long long>() > 255) refuse(path, expected, value);
        return static_cast<std::uint8_t>(value.get<unsigned>());
    }
    if (!value.is_string()) refuse(path, expected, value);
    Bytes one;
    try {
        one = kit::parseHex(value.get<std::string>());
    } catch (const std::invalid_argument&) {
        refuse(path, expected, value);
    }
    // The hex text must give exactly one byte; "A5 01" is refused.
    if (one.size() != 1) refuse(path, expected, value);
    return one[0];
}

std::vector<std::size_t> pieces(const json& value, const std::string& path) {
    std::vector<std::size_t> sizes;
    // Each size must be at least 1: [3, 0] is refused at pieces[1].
    for (std::size_t i = 0; i < array(value, path).size(); ++i)
        sizes.push_back(static_cast<std::size_t>(whole(value[i], path + "[" + std::to_string(i) + "]", 1, mostBytes)));
    return sizes;
}

Millis millis(const json& value, const std::string& path) { return Millis{whole(value, path, 0, mostMs)}; }

Fault fault(const json& value, const std::string& path) {
    const char* expected = R"(expected "none", "silence", "close", "reset" or "badChecksum")";
    if (!value.is_string()) refuse(path, expected, value);
    const std::string name = value.get<std::string>();
    if (name == "none") return Fault::none;
    if (name == "silence") return Fault::silence;
    if (name == "close") return Fault::close;
    if (name == "reset") return Fault::reset;
    if (name == "badChecksum") return Fault::badChecksum;
    // refuse never returns, so no value follows the last name.
    refuse(path, expected, value);
}

int deviceNumber(const json& value, const std::string& path) {
    // "any" is checked first, as byte() would refuse it as hex.
    return value == "any" ? Scenario::anyDevice : byte(value, path);
}

int commandCode(const json& value, const std::string& path) {
    return value == "any" ? Scenario::anyCode : byte(value, path);
}

// The keys of a device entry that say what the device does.
ReactionKeys readReactionKeys(const json& entry, const std::string& path) {
    ReactionKeys k;
    const auto has = [&](const char* key) { return entry.contains(key); };
    const auto at = [&](const char* key) { return path + "." + key; };
    // A command is at least two bytes; reply and data lengths may be 0.
    if (has("commandLength")) k.commandLength = static_cast<std::size_t>(whole(entry["commandLength"], at("commandLength"), 2, mostBytes));
    if (has("replyLength")) k.replyLength = static_cast<std::size_t>(whole(entry["replyLength"], at("replyLength"), 0, mostBytes));
    if (has("reply")) k.reply = bytes(entry["reply"], at("reply"));
    if (has("dataLength")) {
        // Text other than "any" gets a message naming both forms, rather than whole()'s wording.
        if (entry["dataLength"] == "any")
            k.anyDataLength = true;
        else if (entry["dataLength"].is_string())
            refuse(at("dataLength"), "expected a whole number from 0 to " + std::to_string(mostBytes) + " or \"any\"",
                   entry["dataLength"]);
        else
            k.dataLength = static_cast<std::size_t>(whole(entry["dataLength"], at("dataLength"), 0, mostBytes));
    }
    if (has("ack")) k.ack = bytes(entry["ack"], at("ack"));
    if (has("delayMs")) k.delay = millis(entry["delayMs"], at("delayMs"));
    if (has("pieces")) k.pieces = pieces(entry["pieces"], at("pieces"));
    if (has("gapMs")) k.gap = millis(entry["gapMs"], at("gapMs"));
    if (has("fault")) k.fault = fault(entry["fault"], at("fault"));
    if (has("surplus")) k.surplus = bytes(entry["surplus"], at("surplus"));
    return k;
}

// Shared by readReaction and readBehaviour, so both accept the same reaction keys.
#define MORLUNE_REACTION_KEYS \
    "commandLength", "replyLength", "reply", "dataLength", "ack", "delayMs", "pieces", "gapMs", "fault", "surplus"

void readReaction(const json& entry, const std::string& path, Scenario& scenario) {
    object(entry, path);
    onlyKnownKeys(entry, path, {"device", "code", MORLUNE_REACTION_KEYS});
    // device and code are required; every reaction key is optional.
    if (!entry.contains("device")) throw Refusal{path + ".device", "required: a device number or \"any\""};
    if (!entry.contains("code")) throw Refusal{path + ".code", "required: a command code or \"any\""};
    Reaction r;  // a later entry for the same device and code replaces an earlier one
    // Keys absent from the entry leave the Reaction's defaults in place.
    readReactionKeys(entry, path).layOver(r);
    scenario.set(deviceNumber(entry["device"], path + ".device"), commandCode(entry["code"], path + ".code"),
                 std::move(r));
}

// A flag step's value: only true means anything.
void flag(const json& value, const std::string& path) {
    // Only the JSON literal true passes; false or the text "true" is refused.
    if (value != true) refuse(path, "expected true", value);
}

Step readStep(const json& entry, const std::string& path) {
    object(entry, path);
    static constexpr const char* kinds[] = {"expect", "send", "pauseMs", "silent", "close", "reset"};
    const char* kind = nullptr;
    // Every kind is checked, so an entry holding both send and close is refused at close.
    for (const char* name : kinds) {
        if (!entry.contains(name)) continue;
        if (kind != nullptr)
            throw Refusal{path + "." + name,
                          std::string("a step holds one action, and this one already holds \"") + kind + "\""};
        kind = name;
    }
    if (kind == nullptr) {
        // The path points at the entry's first key in the object's order, so an entry with only
        // pieces is refused at .pieces.
        const std::string first = entry.empty() ? std::string() : "." + entry.items().begin().key();
        throw Refusal{path + first, "expected a step: expect, send, pauseMs, silent, close or reset"};
    }
    const std::string k = kind;
    const auto at = [&](const char* key) { return path + "." + key; };
    if (k == "send") {
        onlyKnownKeys(entry, path, {"send", "pieces", "gapMs"});
        Step s = step::send(bytes(entry["send"], at("send")));
        if (entry.contains("pieces")) s.pieces = pieces(entry["pieces"], at("pieces"));
        // A send without gapMs gets a 40 ms gap between its pieces.
        s.gap = entry.contains("gapMs") ? millis(entry["gapMs"], at("gapMs")) : Millis{40};
        return s;
    }
    if (k == "expect") {
        onlyKnownKeys(entry, path, {"expect"});
        // expect may be 0; the script player then logs an empty expectation and goes on.
        return step::expect(static_cast<std::size_t>(whole(entry["expect"], at("expect"), 0, mostBytes)));
    }
    if (k == "pauseMs") {
        onlyKnownKeys(entry, path, {"pauseMs"});
        return step::pause(millis(entry["pauseMs"], at("pauseMs")));
    }
    if (k == "silent") {
        onlyKnownKeys(entry, path, {"silent"});
        flag(entry["silent"], at("silent"));
        return step::silent();
    }
    if (k == "close") {
        onlyKnownKeys(entry, path, {"close"});
        flag(entry["close"], at("close"));
        return step::close();
    }
    // Every other kind has returned above, so the kind here is reset.
    onlyKnownKeys(entry, path, {"reset"});
    flag(entry["reset"], at("reset"));
    return step::reset();
}

ScenarioFile readRoot(const json& root) {
    ScenarioFile file;
    if (!root.is_object()) refuse("(top level)", "expected an object with listen, devices or scripts", root);
    for (const auto& item : root.items())
        if (item.key() != "listen" && item.key() != "devices" && item.key() != "scripts")
            throw Refusal{item.key(), "unknown key (known at the top level: listen, devices, scripts)"};
    if (root.contains("listen")) {
        const json& listen = array(root["listen"], "listen");
        for (std::size_t i = 0; i < listen.size(); ++i) {
            const std::string path = "listen[" + std::to_string(i) + "]";
            const std::string expected =
                "expected \"address\", \"address:port\" or a run \"first-last:port\", such as \"127.0.0.5:8000\"";
            if (!listen[i].is_string()) refuse(path, expected, listen[i]);
            // readListenRange only checks the text; the string itself is what is stored.
            const auto range = readListenRange(listen[i].get<std::string>());
            if (!range.value) refuse(path, expected + " (" + range.problem + ")", listen[i]);
            file.listen.push_back(listen[i].get<std::string>());
        }
    }
    if (root.contains("devices")) {
        const json& devices = array(root["devices"], "devices");
        for (std::size_t i = 0; i < devices.size(); ++i)
            readReaction(devices[i], "devices[" + std::to_string(i) + "]", file.scenario);
    }
    if (root.contains("scripts")) {
        const json& scripts = array(root["scripts"], "scripts");
        for (std::size_t i = 0; i < scripts.size(); ++i) {
            const std::string path = "scripts[" + std::to_string(i) + "]";
            Script script;
            // array() is checked on each pass, so a script that is not an array is refused at
            // scripts[i] before any step is read.
            for (std::size_t j = 0; j < array(scripts[i], path).size(); ++j)
                script.push_back(readStep(scripts[i][j], path + "[" + std::to_string(j) + "]"));
            file.scripts.push_back(std::move(script));
        }
    }
    return file;
}

// Reads `text` with `read`, turning what it refuses into "<source>: ..." errors.
template <typename Read>
auto readJson(const std::string& text, const std::string& source, Read read) {
    json root;
    try {
        root = json::parse(text);
    } catch (const json::exception& e) {  // a parse error, or a number beyond a double (1e400)
        throw std::runtime_error(source + ": not JSON: " + e.what());
    }
    try {
        return read(root);
    } catch (const Refusal& refusal) {
        // The message reads "<source>: <path>: <expected>", such as "a.json: devices[0].code:
        // required: a command code or "any"".
        throw std::runtime_error(source + ": " + refusal.path + ": " + refusal.expected);
    }
}

// Takes the JSON by value, as code is erased from it before it is described.
BehaviourChange readBehaviour(json entry) {
    object(entry, "(top level)");
    onlyKnownKeys(entry, "(top level)", {"code", MORLUNE_REACTION_KEYS});
    BehaviourChange change;
    if (entry.contains("code")) change.code = commandCode(entry["code"], "code");
    // Erasing an absent key removes nothing; without code, the description below holds only the
    // reaction keys.
    entry.erase("code");
    change.keys = readReactionKeys(entry, "(top level)");
    // The description is the remaining keys as compact JSON text.
    change.description = entry.dump();
    return change;
}

}  // namespace

ScenarioFile parseScenarioFile(const std::string& text, const std::string& source) {
    return readJson(text, source, readRoot);
}

BehaviourChange parseBehaviour(const std::string& text, const std::string& source) {
    return readJson(text, source, readBehaviour);
}

int parseDeviceNumber(const std::string& text) {
    if (text == "any") return Scenario::anyDevice;
    const auto number = kit::readDeviceNumber(text);
    if (!number.value) throw std::runtime_error("not a device number from 0 to 255 or \"any\": " + text);
    return *number.value;
}

ScenarioFile loadScenarioFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened fails before any parsing.
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return parseScenarioFile(text.str(), path);
}

std::optional<Where> parseWhere(const std::string& text) {
    Where where;
    // The last colon splits off the port; with no colon, npos makes substr take the whole text as
    // the address and leaves the port as Where sets it.
    const auto colon = text.rfind(':');
    where.address = text.substr(0, colon);
    if (colon != std::string::npos) {
        const auto port = kit::readListenPort(std::string_view(text).substr(colon + 1));
        // A bad port refuses the whole text.
        if (!port.value) return std::nullopt;
        where.port = *port.value;
    }
    if (!kit::readAddress(where.address).value) return std::nullopt;
    return where;
}

}  // namespace morlune::sim
