/*
 * Serves the emulator's control API and its bundled web page over HTTP. ControlServer builds an
 * HttpServer on the emulator's loop with a ControlApi behind it. ControlApi::handle first screens
 * each request: Host, Origin, bearer token, route, then method. It then passes the request to one
 * function per resource, which reads or changes the Emulator and FrameRing and answers in JSON. A
 * Refusal or std::runtime_error thrown while handling becomes a JSON error answer with its status.
 */
#include "morlune_sim/control.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "address_json.h"
#include "frame_json.h"
#include "morlune_sim/monitor_page.h"
#include "morlune_sim/scenario_json.h"

namespace morlune::sim {

namespace {

using nlohmann::json;

constexpr std::size_t mostFrames = 5000;     // per answer; the reader asks again
constexpr std::size_t mostAddresses = 1000;  // per page of device addresses

// A refusal of the request, with its status and reason.
struct Refusal {
    int status;
    std::string reason;
};

// Milliseconds since the system clock's epoch, as a double for JSON.
double epochMs(std::chrono::system_clock::time_point at) {
    return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

// One byte written with kit::hex.
std::string hexByte(std::uint8_t value) { return kit::hex(&value, 1); }

// A negative code means any code and is written "any".
json code(int value) { return value < 0 ? json("any") : json(hexByte(static_cast<std::uint8_t>(value))); }

// The behaviours whose device equals the one asked for. Asked with Scenario::anyDevice, it lists
// those set for any device.
json behavioursOf(const std::vector<BehaviourEntry>& all, int device) {
    json list = json::array();
    for (const BehaviourEntry& b : all)
        if (b.device == device) list.push_back({{"code", code(b.code)}, {"set", json::parse(b.description)}});
    return list;
}

// lastSeen is null until the device has been counted for something. The black list's "at" is the
// device's lastSeen, and the write's block is given in full.
json stateJson(const DeviceState& d, const std::vector<BehaviourEntry>& behaviours) {
    json state = {{"device", d.device},
                  {"commands", d.commands},
                  {"writes", d.writes},
                  {"lists", d.lists},
                  {"badChecksums", d.badChecksums},
                  {"lastSeen", d.commands + d.writes + d.lists + d.badChecksums ? json(epochMs(d.lastSeen)) : json()},
                  {"blackList", nullptr},
                  {"lastWrite", nullptr},
                  {"behaviours", behavioursOf(behaviours, d.device)}};
    if (d.blackList) {
        const BlackListRecord& list = *d.blackList;
        state["blackList"] = {{"numbers", list.list.numbers},
                              {"form", list.list.singleEntry ? "single" : "bitmap"},
                              {"sound", list.list.sound},
                              {"at", epochMs(d.lastSeen)}};
    }
    if (d.lastWrite) {
        const WriteRecord& write = *d.lastWrite;
        state["lastWrite"] = {{"code", hexByte(write.code)},
                              {"command", kit::hex(write.command)},
                              {"block", kit::hex(write.data)},
                              {"sound", write.sound}};
    }
    return state;
}

HttpResponse reply(const json& body, int status = 200) {
    // What a request sent is echoed in refusals: bytes that are not UTF-8
    // are replaced rather than failing the answer.
    return {status,
            {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}},
            body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

// A refusal's body is {"error": reason}.
HttpResponse refusal(int status, const std::string& reason) { return reply({{"error", reason}}, status); }

bool sameText(std::string_view a, std::string_view b) {
    // ASCII case is ignored and lengths must match. For example, "HOST" equals "host", but "Host "
    // does not.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Compares a secret in a time that depends on the secret's length only.
bool sameSecret(std::string_view given, std::string_view secret) {
    // A length mismatch sets the difference up front, and the loop still runs over the whole
    // secret.
    unsigned difference = given.size() == secret.size() ? 0 : 1;
    for (std::size_t i = 0; i < secret.size(); ++i)
        difference |= static_cast<unsigned char>(secret[i]) ^
                      static_cast<unsigned char>(i < given.size() ? given[i] : ~secret[i]);
    return difference == 0;
}

// The host of a Host field ("127.0.0.1:8080", "localhost", "[::1]:80")
// without its port; none when the field is not a host and port.
std::optional<std::string_view> hostOf(std::string_view field) {
    std::string_view host = field;
    std::string_view port;
    // A bracketed IPv6 host keeps its brackets. Only a colon and a port may follow the closing
    // bracket.
    if (!field.empty() && field.front() == '[') {
        const std::size_t close = field.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = field.substr(0, close + 1);
        const std::string_view rest = field.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return std::nullopt;
        if (!rest.empty()) port = rest.substr(1);
        if (host.find_first_not_of("[]0123456789abcdefABCDEF:.") != std::string_view::npos) return std::nullopt;
    } else {
        // An unbracketed host ends at the first colon, and must be letters, digits, dots and
        // hyphens.
        const std::size_t colon = field.find(':');
        if (colon != std::string_view::npos) {
            host = field.substr(0, colon);
            port = field.substr(colon + 1);
        }
        const auto nameChar = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        };
        if (!std::all_of(host.begin(), host.end(), nameChar)) return std::nullopt;
    }
    unsigned number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    // A port is optional, but if present it must be all digits up to 65535. So "localhost:99999"
    // and "localhost:8a" are both refused.
    if (!port.empty() && (error != std::errc{} || end != port.data() + port.size() || number > 65535))
        return std::nullopt;
    // A field with no host, such as ":80", is refused.
    if (host.empty()) return std::nullopt;
    return host;
}

bool loopbackHost(std::string_view host) {
    // Takes localhost in any case, [::1], or a dotted address that isLoopback accepts.
    return sameText(host, "localhost") || host == "[::1]" || isLoopback(std::string(host));
}

// What the API serves at a path.
enum class Resource { page, devices, device, behaviour, addresses, faults, scenario, records, frames };

// The API's routes, in one place. "{device}" is one path segment: a device
// number, "any" or a device address.
struct Route {
    std::string_view path;
    Resource resource;
    const char* methods;
};
// Methods are listed as ", "-separated text; allows steps over exactly that separator.
constexpr Route routes[] = {
    {"/api/devices", Resource::devices, "GET, HEAD"},
    {"/api/devices/{device}", Resource::device, "GET, HEAD"},
    {"/api/devices/{device}/behaviour", Resource::behaviour, "PUT, DELETE"},
    {"/api/addresses", Resource::addresses, "GET, HEAD"},
    {"/api/faults", Resource::faults, "GET, HEAD, PUT, DELETE"},
    {"/api/scenario", Resource::scenario, "PUT"},
    {"/api/records", Resource::records, "DELETE"},
    {"/api/frames", Resource::frames, "GET, HEAD"},
};
constexpr std::string_view deviceSegment = "{device}";

// What find returns: the resource, the methods it allows, and either the device segment or the
// page file.
struct Found {
    Resource resource;
    const char* methods = "GET, HEAD";
    std::string_view device;         // device and behaviour: as written
    const WebFile* file = nullptr;   // page
};

// Whether `path` is the route's, with its device segment if it has one.
bool matches(std::string_view route, std::string_view path, std::string_view& device) {
    // A route without a device segment must equal the path exactly.
    const std::size_t at = route.find(deviceSegment);
    if (at == std::string_view::npos) return path == route;
    const std::string_view before = route.substr(0, at);
    const std::string_view after = route.substr(at + deviceSegment.size());
    // The device segment must not be empty. For "/api/devices/12/behaviour", the text between
    // "/api/devices/" and "/behaviour" is "12".
    if (path.size() <= before.size() + after.size() || path.substr(0, before.size()) != before ||
        path.substr(path.size() - after.size()) != after)
        return false;
    device = path.substr(before.size(), path.size() - before.size() - after.size());
    // A segment with a slash is not one device. This keeps "/api/devices/12/behaviour" from
    // matching the bare device route with "12/behaviour".
    return device.find('/') == std::string_view::npos;
}

std::optional<Found> find(std::string_view path) {
    // Page files are tried before the API routes, and "/" serves "/index.html".
    for (const WebFile& file : webFiles())
        if (path == file.path || (path == "/" && file.path == "/index.html"))
            return Found{Resource::page, "GET, HEAD", {}, &file};
    for (const Route& route : routes) {
        std::string_view device;
        if (matches(route.path, path, device)) return Found{route.resource, route.methods, device};
    }
    return std::nullopt;
}

bool allows(const Found& found, const std::string& method) {
    const std::string_view list = found.methods;
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        // Methods are compared exactly and with their case.
        if (list.substr(at, comma - at) == method) return true;
        at = comma + 2;
    }
    return false;
}

// The target up to its query, if any.
std::string_view pathOf(const std::string& target) { return std::string_view(target).substr(0, target.find('?')); }

// A query parameter's text as sent, or none when it is absent.
std::optional<std::string_view> parameter(const std::string& target, std::string_view name) {
    const std::size_t question = target.find('?');
    if (question == std::string::npos) return std::nullopt;
    std::string_view query = std::string_view(target).substr(question + 1);
    // The first pair with the name wins. Its text is not unescaped, and a name given without "="
    // yields empty text.
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const std::size_t equals = pair.find('=');
        if (pair.substr(0, equals) != name) continue;
        return equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    }
    return std::nullopt;
}

// A query parameter as a whole number, or `fallback` when it is absent.
std::uint64_t number(const std::string& target, std::string_view name, std::uint64_t fallback) {
    const auto text = parameter(target, name);
    if (!text) return fallback;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    // Empty text, a sign, any non-digit, or a value past UINT64_MAX is answered with 400.
    if (text->empty() || error != std::errc{} || end != text->data() + text->size())
        throw Refusal{400, "query parameter " + std::string(name) + ": expected a whole number from 0 to " +
                               std::to_string(UINT64_MAX) + ", got \"" + std::string(*text) + "\""};
    return value;
}

// A device in the path: a device number or "any", or, written with dots, the
// address of a device listener.
struct DeviceIn {
    int number = 0;
    std::optional<std::uint32_t> address;
};

DeviceIn deviceIn(const Emulator& emulator, std::string_view text) {
    // Text with a dot is read as an address. It must be one the emulator listens on, or the answer
    // is 404.
    if (text.find('.') != std::string_view::npos) {
        const auto address = kit::readAddress(text);
        if (!address.value)
            throw Refusal{400, "device in the path: not a device address: " + kit::quoted(text) + ": " +
                                   address.problem};
        if (!emulator.addressState(*address.value))
            throw Refusal{404, "no device listens on " + std::string(text) +
                                   ": a device address is one the emulator listens on"};
        return {0, *address.value};
    }
    try {
        // Anything else goes to parseDeviceNumber, and its runtime_error becomes a 400 naming the
        // path.
        return {parseDeviceNumber(std::string(text)), std::nullopt};
    } catch (const std::runtime_error& e) {
        throw Refusal{400, std::string("device in the path: ") + e.what()};
    }
}

HttpResponse page(const WebFile& file) {
    return {200,
            {{"Content-Type", std::string(file.contentType)},
             // A page from an older emulator must not outlive a restart in
             // the browser's cache: it would call an API that changed.
             {"Cache-Control", "no-cache"},
             {"X-Content-Type-Options", "nosniff"},
             {"X-Frame-Options", "DENY"}},
            std::string(file.body)};
}

// Lists devices that have state first. Then come devices that only have a behaviour, each once,
// marked off in a table of 256 device numbers.
HttpResponse devices(const Emulator& emulator, const FrameRing& frames) {
    const auto behaviours = emulator.behaviours();
    json list = json::array();
    std::vector<bool> listed(256, false);
    for (const DeviceState& d : emulator.devices()) {
        list.push_back(stateJson(d, behaviours));
        listed[d.device] = true;
    }
    // A device given a behaviour is listed before it has been sent anything.
    for (const BehaviourEntry& b : behaviours) {
        if (b.device < 0 || listed[static_cast<std::size_t>(b.device)]) continue;
        DeviceState quiet;
        quiet.device = static_cast<std::uint8_t>(b.device);
        list.push_back(stateJson(quiet, behaviours));
        listed[static_cast<std::size_t>(b.device)] = true;
    }
    return reply({{"devices", std::move(list)},
                  {"anyDevice", {{"behaviours", behavioursOf(behaviours, Scenario::anyDevice)}}},
                  {"connections", emulator.connectionCount()},
                  {"nextFrame", frames.next()}});
}

// One device address's state; a behaviour set or cleared first.
HttpResponse address(Emulator& emulator, std::uint32_t at, const Found& found, const HttpRequest& request) {
    // On the behaviour route PUT sets the behaviour and DELETE, its only other method, clears it.
    // On the device route nothing changes.
    if (found.resource == Resource::behaviour && request.method == "PUT") {
        BehaviourChange change = parseBehaviour(request.body, "behaviour");
        emulator.setAddressBehaviour(at, change.code, Behaviour{std::move(change.keys), std::move(change.description)});
    } else if (found.resource == Resource::behaviour) {
        emulator.clearAddressBehaviour(at);
    }
    // deviceIn already refused an address with no state, so there is a state to read here.
    return reply(addressJson(*emulator.addressState(at), emulator.addressBehaviours(at), true));
}

// One device's state; a behaviour set or cleared first.
HttpResponse device(Emulator& emulator, const Found& found, const HttpRequest& request) {
    const DeviceIn in = deviceIn(emulator, found.device);
    // A device given as an address is answered per address.
    if (in.address) return address(emulator, *in.address, found, request);
    const int device = in.number;
    if (found.resource == Resource::behaviour && request.method == "PUT") {
        BehaviourChange change = parseBehaviour(request.body, "behaviour");
        emulator.setBehaviour(device, change.code, Behaviour{std::move(change.keys), std::move(change.description)});
    } else if (found.resource == Resource::behaviour) {
        emulator.clearBehaviour(device);
    }
    const auto behaviours = emulator.behaviours();
    // Any device has no counters, so its answer lists only its behaviours.
    if (device < 0) return reply({{"device", "any"}, {"behaviours", behavioursOf(behaviours, device)}});
    // A device number not yet seen answers as an empty state. When several states carry the
    // number, the last one wins.
    DeviceState state;
    state.device = static_cast<std::uint8_t>(device);
    for (const DeviceState& d : emulator.devices())
        if (d.device == device) state = d;
    return reply(stateJson(state, behaviours));
}

// A page of the device addresses, those a filter keeps, and the counts of
// them all by fault and result.
HttpResponse addresses(const Emulator& emulator, const std::string& target) {
    // Defaults are offset 0 and limit 100, and the limit is capped at 1000.
    const std::uint64_t offset = number(target, "offset", 0);
    const std::uint64_t limit = std::min<std::uint64_t>(number(target, "limit", 100), mostAddresses);
    std::optional<AddressFault> fault;
    if (const auto text = parameter(target, "fault")) {
        AddressFault named{};
        if (!readFaultName(std::string(*text), named))
            throw Refusal{400, "query parameter fault: expected none, offline, slow, badChecksum or close, got \"" +
                                   std::string(*text) + "\""};
        fault = named;
    }
    std::optional<Outcome> result;
    if (const auto text = parameter(target, "result")) {
        Outcome named{};
        if (!readOutcomeName(std::string(*text), named))
            throw Refusal{400,
                          "query parameter result: expected none, answered, taken, refused, silent or closed, got \"" +
                              std::string(*text) + "\""};
        result = named;
    }
    // The address filter is a substring of the dotted address; empty text keeps every address.
    const std::string part(parameter(target, "address").value_or(""));
    AddressSummary summary;
    std::vector<AddressState> page;
    std::size_t total = 0;
    std::size_t matching = 0;
    // Every address counts toward total and the summary, whatever the filters. Only matches enter
    // the page. With offset 200 and limit 100, it takes the 201st to 300th match, while matching
    // counts them all.
    emulator.visitAddresses([&](const AddressState& state) {
        ++total;
        summary.add(state);
        if ((fault && state.fault != *fault) || (result && state.last != *result) ||
            kit::dottedAddress(state.address).find(part) == std::string::npos)
            return;
        if (matching >= offset && page.size() < limit) page.push_back(state);
        ++matching;
    });
    json rows = json::array();
    // Rows are built from copies after the visit, each with its own behaviours.
    for (const AddressState& state : page) rows.push_back(addressJson(state, emulator.addressBehaviours(state.address), false));
    return reply({{"total", total},
                  {"matching", matching},
                  {"offset", offset},
                  {"limit", limit},
                  {"summary", summary.toJson()},
                  {"addresses", std::move(rows)}});
}

HttpResponse faults(Emulator& emulator, const HttpRequest& request) {
    // PUT replaces the faults with those read from the body, and DELETE with none. Both answer
    // with the groups as they then are.
    if (request.method == "PUT" || request.method == "DELETE") {
        std::vector<FaultSpec> specs = request.method == "PUT" ? readFaults(request.body) : std::vector<FaultSpec>{};
        try {
            // An invalid_argument, as pickFaulty throws when specs ask for more devices than are
            // left, is answered with 400. A system_error is answered with 409.
            emulator.setFaults(std::move(specs));
        } catch (const std::invalid_argument& e) {
            throw Refusal{400, std::string("faults: ") + e.what()};
        } catch (const std::system_error& e) {
            throw Refusal{409, std::string("a device that was offline cannot listen again and stays offline: ") +
                                   e.what()};
        }
    }
    std::size_t devices = 0;
    // The device count given beside the groups is the number of addresses.
    emulator.visitAddresses([&](const AddressState&) { ++devices; });
    return reply(faultsJson(emulator.faults(), devices));
}

HttpResponse scenario(Emulator& emulator, const std::string& body) {
    ScenarioFile file = parseScenarioFile(body, "scenario");
    // The scenario is set before its scripts are added.
    emulator.setScenario(std::move(file.scenario));
    for (auto& script : file.scripts) emulator.addScript(std::move(script));
    // The listeners are chosen at start; a scenario's are left as they are.
    return reply({{"loaded", true}, {"scripts", file.scripts.size()}, {"listenIgnored", !file.listen.empty()}});
}

HttpResponse frames(const FrameRing& ring, const std::string& target) {
    // since defaults to 0. limit defaults to and is capped at 5000.
    const std::uint64_t since = number(target, "since", 0);
    const std::uint64_t limit = std::min<std::uint64_t>(number(target, "limit", mostFrames), mostFrames);
    const auto slice = ring.since(since, static_cast<std::size_t>(limit));
    json list = json::array();
    for (const auto& [seq, e] : slice.events) list.push_back(frameJson(seq, e));
    // first, next and clearedAt come from the ring's slice. A reader asks again from next.
    return reply({{"first", slice.first},
                  {"next", slice.next},
                  {"clearedAt", slice.clearedAt},
                  {"frames", std::move(list)}});
}

}  // namespace

bool isLoopback(const std::string& address) {
    // Only text that parseWhere reads back unchanged and that begins with "127." passes. So
    // localhost and [::1] are not loopback here.
    const auto where = parseWhere(address);
    return where && where->address == address && address.rfind("127.", 0) == 0;
}

ControlApi::ControlApi(Emulator& emulator, FrameRing& frames, ControlAccess access)
    : emulator_(emulator), frames_(frames), access_(std::move(access)) {}

HttpResponse ControlApi::refuse(int status, const std::string& reason) const { return refusal(status, reason); }

// Returns the answer that refuses the request, or none to go on. The order is Host, Origin, token,
// route, then method, so a bad Host is refused before anything else is looked at.
std::optional<HttpResponse> ControlApi::screen(const HttpRequest& head) const {
    // The Host field tells which name the client reached this server by. On
    // loopback only loopback names will do: a page that rebinds a name of its
    // own to this machine sends that name, and is refused here.
    const std::string* host = nullptr;
    for (const auto& [name, value] : head.fields) {
        if (!sameText(name, "Host")) continue;
        // Field names are matched without case, and a second Host is refused rather than one being
        // chosen.
        if (host != nullptr) return refusal(400, "Host: more than one Host field");
        host = &value;
    }
    if (host == nullptr) return refusal(400, "Host: the request has no Host field");
    const auto hostName = hostOf(*host);
    if (!hostName) return refusal(400, "Host: not a host and port: \"" + *host + "\"");
    // The Host check applies only when the server listens on a loopback address.
    if (isLoopback(access_.address) && !loopbackHost(*hostName))
        return refusal(403, "Host \"" + *host + "\" is not this server: the control API answers requests to " +
                                access_.address + ", localhost or another loopback address only");
    // A page of another origin may send requests here, but not act.
    for (const auto& [name, value] : head.fields)
        if (sameText(name, "Origin") && !sameText(value, "http://" + *host))
            return refusal(403, "Origin \"" + value + "\" is not this server's page (http://" + *host +
                                    "): requests from other pages are refused");
    const std::string_view path = pathOf(head.target);
    // Only paths under /api need the token, so the page itself loads without one.
    const bool api = path == "/api" || path.substr(0, 5) == "/api/";
    if (api && !access_.token.empty()) {
        const std::string* authorization = head.field("Authorization");
        std::string_view given = authorization != nullptr ? std::string_view(*authorization) : std::string_view();
        // The scheme is matched without case and must be followed by at least one character.
        const bool bearer = given.size() > 7 && sameText(given.substr(0, 7), "Bearer ");
        if (!bearer) {
            HttpResponse no = refusal(401, "this control API asks for its token: send \"Authorization: Bearer <token>\"");
            no.fields.emplace_back("WWW-Authenticate", "Bearer realm=\"morlune-sim\"");
            return no;
        }
        // Surrounding spaces are trimmed: "Bearer   abc  " yields "abc". All spaces yield empty
        // text.
        given = given.substr(7);
        given = given.substr(0, given.find_last_not_of(' ') + 1);
        given = given.substr(std::min(given.find_first_not_of(' '), given.size()));
        if (!sameSecret(given, access_.token)) {
            HttpResponse no = refusal(401, "wrong token");
            no.fields.emplace_back("WWW-Authenticate", "Bearer realm=\"morlune-sim\", error=\"invalid_token\"");
            return no;
        }
    }
    const auto found = find(path);
    if (!found) return refusal(404, "no such endpoint: " + std::string(path));
    // A 405 also lists the allowed methods in an Allow field.
    if (!allows(*found, head.method)) {
        HttpResponse no = refusal(405, head.method + " is not allowed on " + std::string(path) + " (allowed: " +
                                           found->methods + ")");
        no.fields.emplace_back("Allow", found->methods);
        return no;
    }
    return std::nullopt;
}

HttpResponse ControlApi::handle(const HttpRequest& request) {
    if (auto no = screen(request)) return std::move(*no);
    const std::string_view path = pathOf(request.target);
    // screen has already refused paths with no route, so find finds one here.
    const Found found = *find(path);
    try {
        if (found.resource == Resource::page) return page(*found.file);
        if (found.resource == Resource::devices) return devices(emulator_, frames_);
        if (found.resource == Resource::device || found.resource == Resource::behaviour)
            return device(emulator_, found, request);
        if (found.resource == Resource::addresses) return addresses(emulator_, request.target);
        if (found.resource == Resource::faults) return faults(emulator_, request);
        if (found.resource == Resource::scenario) return scenario(emulator_, request.body);
        if (found.resource == Resource::frames) return frames(frames_, request.target);
        // The only resource left is records, whose only method is DELETE. It clears the emulator's
        // records and the frame ring together.
        emulator_.clearRecords();
        frames_.clear();
        return reply({{"cleared", true}});
    } catch (const Refusal& no) {
        return refusal(no.status, no.reason);
    } catch (const std::runtime_error& e) {
        // What the scenario and behaviour readers refuse, naming the key.
        return refusal(400, e.what());
    }
}

ControlServer::ControlServer(Emulator& emulator, FrameRing& frames) : emulator_(emulator), frames_(frames) {}

ControlServer::~ControlServer() { stop(); }

std::uint16_t ControlServer::start(const std::string& address, std::uint16_t port, const std::string& token,
                                   const HttpLimits& limits) {
    // An earlier server is stopped first, so a second start replaces it.
    stop();
    if (!isLoopback(address) && token.empty())
        throw std::invalid_argument(address + " is not a loopback address, and without a token anyone who can reach "
                                              "it could change every device's behaviour, load scenarios, clear records "
                                              "and read the traffic");
    // Printable ASCII only, from '!' to '~'; spaces, control and non-ASCII bytes are refused.
    const auto visible = [](char c) { return c > ' ' && c < 0x7F; };
    if (!std::all_of(token.begin(), token.end(), visible))
        throw std::invalid_argument("the token must be printable ASCII without spaces");
    auto server = std::make_shared<HttpServer>(
        emulator_.context(), std::make_shared<ControlApi>(emulator_, frames_, ControlAccess{address, token}), limits);
    std::uint16_t bound = 0;
    std::exception_ptr failed;
    // listen runs on the emulator's loop. What it throws is caught there, the server dropped, and
    // the exception rethrown here to the caller.
    emulator_.runOnLoop([&] {
        try {
            bound = server->listen(address, port);
        } catch (...) {
            failed = std::current_exception();
            server.reset();
        }
    });
    if (failed) std::rethrow_exception(failed);
    // The stop hook holds only a weak pointer, so it does not keep a replaced server alive, and it
    // closes the server only if it still exists.
    emulator_.atStop([weak = std::weak_ptr<HttpServer>(server)] {
        if (const auto live = weak.lock()) live->close();
    });
    server_ = std::move(server);
    return bound;
}

void ControlServer::stop() {
    // The server is released on the emulator's loop rather than on the calling thread.
    if (server_) emulator_.runOnLoop([this] { server_.reset(); });
}

}  // namespace morlune::sim
