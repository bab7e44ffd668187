#include "morlune_sim/control.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "frame_json.h"
#include "morlune_sim/monitor_page.h"
#include "morlune_sim/scenario_json.h"

namespace morlune::sim {

namespace {

using nlohmann::json;

constexpr std::size_t mostBody = 4 << 20;     // a scenario with long replies fits
constexpr std::size_t mostFrames = 5000;      // per answer; the reader asks again

double epochMs(std::chrono::system_clock::time_point at) {
    return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

std::string hexByte(std::uint8_t value) { return kit::hex(&value, 1); }

json code(int value) { return value < 0 ? json("any") : json(hexByte(static_cast<std::uint8_t>(value))); }

json behavioursOf(const std::vector<BehaviourEntry>& all, int device) {
    json list = json::array();
    for (const BehaviourEntry& b : all)
        if (b.device == device) list.push_back({{"code", code(b.code)}, {"set", json::parse(b.description)}});
    return list;
}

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

void reply(httplib::Response& res, const json& body, int status = 200) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& error) {
    reply(res, {{"error", error}}, status);
}

// A query parameter as a whole number, or `fallback` when it is absent.
std::uint64_t number(const httplib::Request& req, const char* name, std::uint64_t fallback) {
    if (!req.has_param(name)) return fallback;
    const std::string text = req.get_param_value(name);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size())
        throw std::invalid_argument(std::string(name) + ": not a whole number: " + text);
    return value;
}

}  // namespace

struct ControlServer::Impl {
    Emulator& emulator;
    FrameRing& frames;
    httplib::Server server;
    std::thread thread;

    Impl(Emulator& e, FrameRing& f) : emulator(e), frames(f) { routes(); }

    json devices() const {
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
        return list;
    }

    json state(int device) const {
        const auto behaviours = emulator.behaviours();
        if (device < 0) return {{"device", "any"}, {"behaviours", behavioursOf(behaviours, device)}};
        for (const DeviceState& d : emulator.devices())
            if (d.device == device) return stateJson(d, behaviours);
        DeviceState quiet;
        quiet.device = static_cast<std::uint8_t>(device);
        return stateJson(quiet, behaviours);
    }

    void routes() {
        serveMonitorPage(server);
        server.set_payload_max_length(mostBody);
        server.Get("/api/devices", [this](const httplib::Request&, httplib::Response& res) {
            reply(res, {{"devices", devices()},
                        {"anyDevice", {{"behaviours", behavioursOf(emulator.behaviours(), Scenario::anyDevice)}}},
                        {"connections", emulator.connectionCount()},
                        {"nextFrame", frames.next()}});
        });
        server.Get(R"(/api/devices/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            reply(res, state(parseDeviceNumber(req.matches[1])));
        });
        server.Put(R"(/api/devices/([^/]+)/behaviour)", [this](const httplib::Request& req, httplib::Response& res) {
            const int device = parseDeviceNumber(req.matches[1]);
            BehaviourChange change = parseBehaviour(req.body, "behaviour");
            emulator.setBehaviour(device, change.code, Behaviour{std::move(change.apply), change.description});
            reply(res, state(device));
        });
        server.Delete(R"(/api/devices/([^/]+)/behaviour)",
                      [this](const httplib::Request& req, httplib::Response& res) {
                          const int device = parseDeviceNumber(req.matches[1]);
                          emulator.clearBehaviour(device);
                          reply(res, state(device));
                      });
        server.Put("/api/scenario", [this](const httplib::Request& req, httplib::Response& res) {
            ScenarioFile file = parseScenarioFile(req.body, "scenario");
            emulator.setScenario(std::move(file.scenario));
            for (auto& script : file.scripts) emulator.addScript(std::move(script));
            // The listeners are chosen at start; a scenario's are left as they are.
            reply(res, {{"loaded", true}, {"scripts", file.scripts.size()}, {"listenIgnored", !file.listen.empty()}});
        });
        server.Delete("/api/records", [this](const httplib::Request&, httplib::Response& res) {
            emulator.clearRecords();
            frames.clear();
            reply(res, {{"cleared", true}});
        });
        server.Get("/api/frames", [this](const httplib::Request& req, httplib::Response& res) {
            const auto slice = frames.since(number(req, "since", 0),
                                            std::min<std::uint64_t>(number(req, "limit", mostFrames), mostFrames));
            json list = json::array();
            for (const auto& [seq, e] : slice.events) list.push_back(frameJson(seq, e));
            reply(res, {{"first", slice.first}, {"next", slice.next}, {"frames", std::move(list)}});
        });
        // Refusals of the request itself are the client's fault: 400.
        server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                refuse(res, 400, e.what());
            } catch (...) {
                refuse(res, 500, "unknown failure");
            }
        });
        server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
            if (!res.body.empty()) return;
            refuse(res, res.status, res.status == 404 ? "no such endpoint: " + req.method + " " + req.path
                                                      : "request refused");
        });
    }
};

ControlServer::ControlServer(Emulator& emulator, FrameRing& frames)
    : impl_(std::make_unique<Impl>(emulator, frames)) {}

ControlServer::~ControlServer() { stop(); }

std::uint16_t ControlServer::start(const std::string& address, std::uint16_t port) {
    const int bound = port == 0 ? impl_->server.bind_to_any_port(address)
                                : (impl_->server.bind_to_port(address, port) ? port : -1);
    if (bound <= 0)
        throw std::system_error(errno, std::generic_category(),
                                "cannot listen on " + address + ":" + std::to_string(port) + " for the control API");
    impl_->thread = std::thread([impl = impl_.get()] { impl->server.listen_after_bind(); });
    return static_cast<std::uint16_t>(bound);
}

void ControlServer::stop() {
    if (!impl_->thread.joinable()) return;
    impl_->server.stop();
    impl_->thread.join();
}

}  // namespace morlune::sim
