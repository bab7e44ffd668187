// The control API over HTTP, driven as a host's test suite drives it, with
// the library's calls against the emulator it controls.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>

#include "default_scenario.h"
#include "morlune.h"
#include "morlune_sim/control.h"
#include "morlune_sim/scenario_json.h"
#include "morlune_test/guarded.h"
#include "morlune_test/listen.h"

namespace morlune::sim {
namespace {

using nlohmann::json;

// An emulator with the default scenario, its devices on port 8000 of one
// loopback address, its control API on another.
class ControlApi : public ::testing::Test {
protected:
    ControlApi() : emulator([this](const FrameEvent& e) { ring.add(e); }), control(emulator, ring) {
        emulator.setScenario(parseScenarioFile(defaultScenarioText).scenario);
        device = test::listenDevice(emulator);
        emulator.start();
        const std::string at = test::listenOnFreeLoopback([&](const std::string& address) {
            port = control.start(address, 0);
        }, 0);
        client = std::make_unique<httplib::Client>(at, port);
    }

    // The answer's status and body; the body is JSON on every outcome.
    std::pair<int, json> call(const std::string& method, const std::string& path, const std::string& body = "") {
        httplib::Result r = method == "GET"    ? client->Get(path.c_str())
                            : method == "PUT"  ? client->Put(path.c_str(), body, "application/json")
                                               : client->Delete(path.c_str());
        if (!r) return {0, json()};
        return {r->status, json::parse(r->body, nullptr, false)};
    }

    std::int32_t read() {
        Bytes cmd = parseHex("01 10 00 00 00");
        test::Guarded reply(17);
        return IPGetData(4, cmd.data(), 16, reply.data(), device.c_str());
    }

    FrameRing ring;
    Emulator emulator;
    ControlServer control;
    std::string device;
    std::uint16_t port = 0;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(ControlApi, ChangesADeviceBetweenTransactionsAndTellsWhatItReceived) {
    auto [status, state] = call("PUT", "/api/devices/1/behaviour", R"({"fault": "silence"})");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(state["behaviours"], json::parse(R"([{"code": "any", "set": {"fault": "silence"}}])"));
    EXPECT_EQ(read(), 2);  // no reply within the wait
    EXPECT_EQ(call("DELETE", "/api/devices/1/behaviour").first, 200);
    EXPECT_EQ(read(), 0);

    // A behaviour for one code keeps the scenario's shape of the rest.
    EXPECT_EQ(call("PUT", "/api/devices/any/behaviour", R"({"code": "10", "fault": "badChecksum"})").first, 200);
    EXPECT_EQ(read(), 4);
    EXPECT_EQ(call("DELETE", "/api/devices/any/behaviour").first, 200);

    const Bytes entries = listEntries({3, 9, 40});
    EXPECT_EQ(IPsendBlack(1, 3, entries.data(), device.c_str()), 0);
    Bytes command = parseHex("01 20 00 00 00");
    Bytes data = parseHex("DE AD BE EF 00");
    EXPECT_EQ(IPSendData(4, command.data(), 4, data.data(), device.c_str()), 0);

    std::tie(status, state) = call("GET", "/api/devices/1");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(state["blackList"]["numbers"], json::parse("[3, 9, 40]"));
    EXPECT_EQ(state["blackList"]["sound"], true);
    EXPECT_EQ(state["lastWrite"]["block"], "DE AD BE EF 38");
    EXPECT_EQ(state["lastWrite"]["code"], "20");
    EXPECT_EQ(state["writes"], 1);
    EXPECT_EQ(state["lists"], 1);
    EXPECT_EQ(state["commands"], 5);  // three reads, the list's header, the write

    // A new scenario holds from the next command on.
    EXPECT_EQ(call("PUT", "/api/scenario",
                   R"({"devices": [{"device": "any", "code": "10", "replyLength": 16, "fault": "close"}]})")
                  .first,
              200);
    EXPECT_EQ(read(), 2);
}

TEST_F(ControlApi, GivesTheFrameLogSinceASequenceNumberAndClearsRecords) {
    ASSERT_EQ(read(), 0);
    // The host's close is logged after the call has returned: the log is
    // whole once the connection's session is over.
    ASSERT_TRUE(emulator.transcript(0).finished);
    auto [status, log] = call("GET", "/api/frames?since=0");
    EXPECT_EQ(status, 200);
    const json& frames = log["frames"];
    ASSERT_FALSE(frames.empty());
    bool sawCommand = false;
    for (const json& f : frames) {
        EXPECT_EQ(f["connection"], 0);
        EXPECT_EQ(f["local"], device + ":8000");
        EXPECT_GT(f["at"].get<double>(), 0);
        sawCommand = sawCommand || (f["direction"] == "fromHost" && f["bytes"] == "01 10 00 00 11");
    }
    EXPECT_TRUE(sawCommand);
    const auto next = log["next"].get<std::uint64_t>();
    EXPECT_EQ(next, frames.back()["seq"].get<std::uint64_t>() + 1);
    EXPECT_TRUE(call("GET", "/api/frames?since=" + std::to_string(next)).second["frames"].empty());
    EXPECT_EQ(call("GET", "/api/frames?since=1&limit=1").second["frames"][0]["seq"], 1);

    EXPECT_EQ(call("GET", "/api/devices").second["devices"].size(), 1u);
    EXPECT_EQ(call("DELETE", "/api/records").first, 200);
    EXPECT_TRUE(call("GET", "/api/devices").second["devices"].empty());
    const json after = call("GET", "/api/frames?since=0").second;
    EXPECT_TRUE(after["frames"].empty());
    EXPECT_EQ(after["next"], next);  // the numbering goes on
}

TEST_F(ControlApi, RefusesBadRequestsAndKeepsServingTheDevices) {
    const struct {
        const char* method;
        const char* path;
        const char* body;
        int status;
        const char* error;  // a part of the error's text
    } cases[] = {
        {"PUT", "/api/devices/1/behaviour", R"({"fault": "sometimes"})", 400, "fault"},
        {"PUT", "/api/devices/1/behaviour", R"({"replyLenght": 3})", 400, "unknown key"},
        {"PUT", "/api/devices/1/behaviour", R"({"fault": )", 400, "not JSON"},
        {"PUT", "/api/devices/1/behaviour", R"([1])", 400, "expected an object"},
        {"PUT", "/api/devices/256/behaviour", R"({"fault": "close"})", 400, "device number"},
        {"GET", "/api/devices/one", "", 400, "device number"},
        {"PUT", "/api/scenario", R"({"devices": [{"code": "10"}]})", 400, "devices[0].device"},
        {"GET", "/api/frames?since=later", "", 400, "since"},
        {"GET", "/api/nothing", "", 404, "no such endpoint"},
        {"DELETE", "/api/devices", "", 404, "no such endpoint"},
    };
    for (const auto& c : cases) {
        const auto [status, body] = call(c.method, c.path, c.body);
        EXPECT_EQ(status, c.status) << c.method << " " << c.path << " " << c.body;
        EXPECT_NE(body.value("error", "").find(c.error), std::string::npos)
            << c.method << " " << c.path << " " << c.body << ": " << body.dump();
    }
    EXPECT_TRUE(emulator.behaviours().empty());  // nothing refused was kept
    EXPECT_EQ(read(), 0);
}

}  // namespace
}  // namespace morlune::sim
