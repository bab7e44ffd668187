// The control API of the morlune-sim program, driven over HTTP as a host's
// test suite drives it, with the library's calls against the devices it
// plays. The program is this build's, or the command in MORLUNE_SIM_COMMAND
// (a launcher and a program: the Windows legs run this suite against
// morlune-sim.exe under Wine). One program serves each suite; its records,
// behaviours and scenario are reset before every case.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "default_scenario.h"
#include "morlune.h"
#include "morlune_sim/scenario.h"
#include "morlune_test/descriptors.h"
#include "morlune_test/guarded.h"
#include "morlune_test/http_client.h"
#include "morlune_test/loopback.h"
#include "morlune_test/process.h"

namespace morlune::sim {
namespace {

using nlohmann::json;
using test::HttpAnswer;
using test::HttpConnection;
using test::httpRequest;
using test::Program;
using Fields = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> simCommand() { return test::commandFrom("MORLUNE_SIM_COMMAND", MORLUNE_SIM); }

// A running morlune-sim: its devices on port 8000 of a probed loopback
// address, its control API on a free port of the same address.
struct Sim {
    std::unique_ptr<Program> program;
    std::string address;
    std::uint16_t port = 0;

    std::string host() const { return address + ":" + std::to_string(port); }
};

// This build's program is started with a soft limit of open files far below
// the connections the suite opens: it must raise its own. (A Windows program
// has no such limit.)
std::unique_ptr<Program> startWithFewFiles(const std::vector<std::string>& words) {
    rlimit saved{};
    const bool lower = std::getenv("MORLUNE_SIM_COMMAND") == nullptr && getrlimit(RLIMIT_NOFILE, &saved) == 0 &&
                       saved.rlim_cur > 256;
    if (lower) {
        rlimit few = saved;
        few.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &few);
    }
    auto program = std::make_unique<Program>(words);
    if (lower) setrlimit(RLIMIT_NOFILE, &saved);
    return program;
}

std::unique_ptr<Sim> startSim(const std::vector<std::string>& options = {}) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto sim = std::make_unique<Sim>();
        sim->address = test::freeLoopbackAddress(8000);
        std::vector<std::string> words = simCommand();
        words.insert(words.end(), {"-q", "--listen", sim->address + ":8000", "--http", sim->address + ":0"});
        words.insert(words.end(), options.begin(), options.end());
        sim->program = startWithFewFiles(words);
        // "control API on http://A:P/api/devices, monitor page http://A:P/"
        const std::string prefix = "control API on http://" + sim->address + ":";
        while (const auto line = sim->program->line()) {
            if (line->rfind(prefix, 0) != 0) continue;
            sim->port = static_cast<std::uint16_t>(std::stoul(line->substr(prefix.size())));
            const std::string root = "http://" + sim->host() + "/";
            EXPECT_EQ(*line, "control API on " + root + "api/devices, monitor page " + root);
            sim->program->passThrough();
            return sim;
        }
    }
    ADD_FAILURE() << "morlune-sim did not start (" << simCommand()[0] << ")";
    return nullptr;
}

// Stopped as Ctrl-C stops it: it ends its connections and exits with 0
// (under a sanitizer, only without a finding).
void stopSim(std::unique_ptr<Sim>& sim) {
    if (sim) {
        EXPECT_EQ(sim->program->stop(), 0);
    }
    sim.reset();
}

HttpAnswer ask(const Sim& sim, const std::string& bytes, bool head = false) {
    HttpConnection connection(sim.address, sim.port);
    connection.send(bytes);
    return connection.answer(head);
}

// The answer's status and body; the body is JSON on every outcome.
std::pair<int, json> callApi(const Sim& sim, const std::string& method, const std::string& target,
                          const std::string& body = "", const Fields& fields = {}) {
    const HttpAnswer answer = ask(sim, httpRequest(method, target, sim.host(), fields, body));
    return {answer.status, json::parse(answer.body, nullptr, false)};
}

class ControlApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim = startSim(); }
    static void TearDownTestSuite() { stopSim(sim); }

    void SetUp() override {
        ASSERT_TRUE(sim) << "no emulator to test";
        for (const char* device : {"any", "1", "2"})
            ASSERT_EQ(call("DELETE", std::string("/api/devices/") + device + "/behaviour").first, 200);
        ASSERT_EQ(call("PUT", "/api/scenario", defaultScenarioText).first, 200);
        ASSERT_EQ(call("DELETE", "/api/records").first, 200);
    }

    std::pair<int, json> call(const std::string& method, const std::string& target, const std::string& body = "",
                              const Fields& fields = {}) {
        return callApi(*sim, method, target, body, fields);
    }

    // A read of 16 bytes with code 10 from a device; its result.
    std::int32_t read(int device = 1) {
        Bytes cmd{static_cast<std::uint8_t>(device), 0x10, 0x00, 0x00, 0x00};
        test::Guarded reply(17);
        return IPGetData(4, cmd.data(), 16, reply.data(), sim->address.c_str());
    }

    static std::unique_ptr<Sim> sim;
};

std::unique_ptr<Sim> ControlApi::sim;

TEST_F(ControlApi, ChangesADeviceBetweenTransactionsAndTellsWhatItReceived) {
    auto [status, state] = call("PUT", "/api/devices/1/behaviour", R"({"fault": "silence"})");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(state["behaviours"], json::parse(R"([{"code": "any", "set": {"fault": "silence"}}])"));
    EXPECT_EQ(read(), 2);  // no reply within the wait
    EXPECT_EQ(read(2), 0);  // another device is not touched
    EXPECT_EQ(call("DELETE", "/api/devices/1/behaviour").first, 200);
    EXPECT_EQ(read(), 0);

    // The most specific behaviour applies: a code for any device comes
    // before any code of this device, and keeps the scenario's shape.
    EXPECT_EQ(call("PUT", "/api/devices/1/behaviour", R"({"fault": "close"})").first, 200);
    EXPECT_EQ(call("PUT", "/api/devices/any/behaviour", R"({"code": "10", "fault": "badChecksum"})").first, 200);
    EXPECT_EQ(read(), 4);
    EXPECT_EQ(call("DELETE", "/api/devices/any/behaviour").first, 200);
    EXPECT_EQ(read(), 2);  // device 1's own: closed instead of answering
    EXPECT_EQ(call("DELETE", "/api/devices/1/behaviour").first, 200);

    const Bytes entries = listEntries({3, 9, 40});
    EXPECT_EQ(IPsendBlack(1, 3, entries.data(), sim->address.c_str()), 0);
    Bytes command = parseHex("01 20 00 00 00");
    Bytes data = parseHex("DE AD BE EF 00");
    EXPECT_EQ(IPSendData(4, command.data(), 4, data.data(), sim->address.c_str()), 0);

    std::tie(status, state) = call("GET", "/api/devices/1");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(state["blackList"]["numbers"], json::parse("[3, 9, 40]"));
    EXPECT_EQ(state["blackList"]["sound"], true);
    EXPECT_EQ(state["lastWrite"]["block"], "DE AD BE EF 38");
    EXPECT_EQ(state["lastWrite"]["code"], "20");
    EXPECT_EQ(state["writes"], 1);
    EXPECT_EQ(state["lists"], 1);
    EXPECT_EQ(state["commands"], 6);  // four reads, the list's header, the write
    const json all = call("GET", "/api/devices").second;
    EXPECT_EQ(all["devices"].size(), 2u);
    EXPECT_GE(all["connections"], 7);

    // A new scenario holds from the next command on.
    EXPECT_EQ(call("PUT", "/api/scenario",
                   R"({"devices": [{"device": "any", "code": "10", "replyLength": 16, "fault": "close"}]})")
                  .first,
              200);
    EXPECT_EQ(read(), 2);
}

TEST_F(ControlApi, GivesTheFrameLogSinceASequenceNumberAndClearsRecords) {
    ASSERT_EQ(read(), 0);
    const Bytes entries = listEntries({3, 9, 40});
    ASSERT_EQ(IPsendBlack(1, 3, entries.data(), sim->address.c_str()), 0);
    // A connection's end is logged once the emulator has seen the host's close.
    json frames;
    const auto ends = [&] {
        int count = 0;
        for (const json& f : frames) count += f["kind"] == "end";
        return count;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do frames = call("GET", "/api/frames?since=0").second["frames"];
    while (ends() < 2 && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(ends(), 2) << frames.dump();

    const json readConnection = frames[0]["connection"];
    bool sawCommand = false;
    for (const json& f : frames) {
        EXPECT_EQ(f["local"], sim->address + ":8000");
        EXPECT_GT(f["at"].get<double>(), 0);
        sawCommand = sawCommand || (f["direction"] == "fromHost" && f["bytes"] == "01 10 00 00 11");
    }
    EXPECT_TRUE(sawCommand);

    // Each event carries its facts as fields, as the monitor page reads them.
    const auto firstOf = [&](const std::string& kind, bool ofRead) {
        for (const json& f : frames)
            if (f["kind"] == kind && (f["connection"] == readConnection) == ofRead) return f;
        return json();
    };
    const struct {
        const char* kind;
        bool ofRead;  // the read's connection, else the black list's
        json fields;
    } cases[] = {
        {"open", true, {{"face", "device"}, {"direction", "note"}}},
        {"command", true,
         {{"op", "read"}, {"device", 1}, {"code", "10"}, {"replyLength", 16}, {"sound", true}, {"arrived", 5}}},
        {"reply", true, {{"device", 1}, {"code", "10"}, {"sound", true}, {"direction", "toHost"}}},
        {"end", true, {{"end", "hostClosed"}}},
        {"command", false, {{"op", "blackList"}, {"device", 1}, {"code", "A5"}}},
        {"listBlock", false,
         {{"device", 1}, {"numbers", 3}, {"form", "bitmap"}, {"sound", true}, {"arrived", 12}, {"direction", "fromHost"}}},
        {"acknowledgement", false, {{"device", 1}, {"code", "A5"}, {"direction", "toHost"}, {"bytes", "02 4F"}}},
        {"end", false, {{"end", "hostClosed"}}},
    };
    for (const auto& c : cases) {
        const json frame = firstOf(c.kind, c.ofRead);
        ASSERT_TRUE(frame.is_object()) << c.kind << (c.ofRead ? " of the read" : " of the black list");
        for (const auto& [key, value] : c.fields.items())
            EXPECT_EQ(frame.value(key, json()), value) << c.kind << "." << key << " in " << frame.dump();
    }

    const auto first = frames[0]["seq"].get<std::uint64_t>();
    const auto next = frames.back()["seq"].get<std::uint64_t>() + 1;
    const json rest = call("GET", "/api/frames?since=" + std::to_string(next)).second;
    EXPECT_EQ(rest["next"], next);
    EXPECT_TRUE(rest["frames"].empty());
    const json one = call("GET", "/api/frames?since=" + std::to_string(first + 1) + "&limit=1").second;
    ASSERT_EQ(one["frames"].size(), 1u);
    EXPECT_EQ(one["frames"][0]["seq"], first + 1);

    EXPECT_EQ(call("GET", "/api/devices").second["devices"].size(), 1u);
    EXPECT_EQ(call("DELETE", "/api/records").first, 200);
    EXPECT_TRUE(call("GET", "/api/devices").second["devices"].empty());
    const json after = call("GET", "/api/frames?since=0").second;
    EXPECT_TRUE(after["frames"].empty());
    EXPECT_EQ(after["next"], next);  // the numbering goes on
}

TEST_F(ControlApi, ServesTheMonitorPage) {
    const struct {
        const char* path;
        const char* type;
        const char* part;
    } files[] = {
        {"/", "text/html", "<html"},
        {"/index.html", "text/html", "<html"},
        {"/monitor.js", "text/javascript", ""},
        {"/monitor.css", "text/css", ""},
    };
    for (const auto& f : files) {
        const HttpAnswer page = ask(*sim, httpRequest("GET", f.path, sim->host()));
        EXPECT_EQ(page.status, 200) << f.path;
        EXPECT_EQ(page.field("content-type").rfind(f.type, 0), 0u) << f.path;
        EXPECT_NE(page.body.find(f.part), std::string::npos) << f.path;
        EXPECT_FALSE(page.body.empty()) << f.path;
    }
}

TEST_F(ControlApi, RefusesSayingWhyAndChangesNothing) {
    const struct {
        const char* what;
        std::string bytes;
        int status;
        const char* error;           // a part of the error's text
        const char* field = nullptr; // a field the answer must carry...
        const char* value = "";      // ... with this value
    } cases[] = {
        // The request a page elsewhere sent after rebinding its name to this machine.
        {"rebinding", httpRequest("PUT", "/api/devices/2/behaviour", "attacker.example:8080",
                                  {{"Origin", "http://attacker.example:8080"}, {"Content-Type", "text/plain"}},
                                  R"({"fault": "silence"})"),
         403, "Host \"attacker.example:8080\""},
        {"foreign Host", httpRequest("GET", "/api/devices", "lab-pc.example"), 403, "is not this server"},
        {"foreign Origin", httpRequest("DELETE", "/api/devices/2/behaviour", sim->host(),
                                       {{"Origin", "http://attacker.example"}}),
         403, "Origin"},
        {"wrong method", httpRequest("POST", "/api/scenario", sim->host(), {}, "{}"), 405, "allowed: PUT", "allow",
         "PUT"},
        {"wrong method on a list", httpRequest("DELETE", "/api/devices", sim->host()), 405, "DELETE", "allow",
         "GET, HEAD"},
        // Refused from the header: the body need not come.
        {"body over the limit",
         "PUT /api/scenario HTTP/1.1\r\nHost: " + sim->host() + "\r\nContent-Length: 4194305\r\n\r\n", 413,
         "body of 4194305 bytes over the limit of 4194304 bytes"},
        {"key of a body", httpRequest("PUT", "/api/devices/2/behaviour", sim->host(), {}, R"({"replyLenght": 3})"),
         400, "replyLenght: unknown key"},
        {"key deep in a scenario",
         httpRequest("PUT", "/api/scenario", sim->host(), {},
                     R"({"devices": [{"device": 2, "code": "10", "pieces": [2, 0]}]})"),
         400, "devices[0].pieces[1]"},
        {"query parameter", httpRequest("GET", "/api/frames?since=later", sim->host()), 400, "query parameter since"},
        {"device in the path", httpRequest("GET", "/api/devices/256", sim->host()), 400, "device in the path"},
        {"unknown path", httpRequest("GET", "/api/nothing", sim->host()), 404, "no such endpoint: /api/nothing"},
        {"header over the limit", httpRequest("GET", "/api/devices", sim->host(), {{"X-Long", std::string(20000, 'x')}}),
         431, "over the limit"},
        {"not HTTP", "HELLO\r\n\r\n", 400, "malformed request"},
    };
    for (const auto& c : cases) {
        const HttpAnswer answer = ask(*sim, c.bytes);
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
        EXPECT_NE(json::parse(answer.body, nullptr, false).value("error", "").find(c.error), std::string::npos)
            << c.what << ": " << answer.body;
        if (c.field != nullptr) {
            EXPECT_EQ(answer.field(c.field), c.value) << c.what;
        }
    }
    // Device 2 was not silenced, nor anything else set.
    const json all = call("GET", "/api/devices").second;
    EXPECT_TRUE(all["devices"].empty()) << all.dump();
    EXPECT_TRUE(all["anyDevice"]["behaviours"].empty());
    EXPECT_EQ(read(2), 0);
}

// As `curl -X PUT --data-binary @scenario.json URL` sends a large file (a
// form's content type, or none, and a wait for the server's word before the
// body), and as a client sends it without waiting.
TEST_F(ControlApi, TakesAScenarioOfAnyContentTypeUpToTheLimit) {
    std::string reply;
    for (std::size_t i = 0; reply.size() < (1u << 20); ++i)
        reply += kit::hex(Bytes{static_cast<std::uint8_t>(i)}) + " ";
    const std::string scenario =
        R"({"devices": [{"device": "any", "code": "10", "replyLength": 16, "fault": "badChecksum"},
                        {"device": "any", "code": "30", "replyLength": 400000, "reply": ")" +
        reply + R"("}]})";
    ASSERT_GT(scenario.size(), 1u << 20);
    const std::vector<Fields> ways = {
        {{"Content-Type", "application/x-www-form-urlencoded"}, {"Expect", "100-continue"}},
        {{"Expect", "100-continue"}},
        {},
    };
    for (const Fields& fields : ways) {
        ASSERT_EQ(call("PUT", "/api/scenario", defaultScenarioText).first, 200);
        ASSERT_EQ(read(), 0);
        HttpConnection connection(sim->address, sim->port);
        std::string header = httpRequest("PUT", "/api/scenario", sim->host(), fields, scenario);
        header.resize(header.size() - scenario.size());
        connection.send(header);
        if (!fields.empty() && fields.back().first == "Expect") {
            EXPECT_EQ(connection.answer().status, 100);
        }
        connection.send(scenario);
        const HttpAnswer answer = connection.answer();
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(json::parse(answer.body, nullptr, false)["loaded"], true) << answer.body;
        EXPECT_EQ(read(), 4);
    }
}

TEST_F(ControlApi, RefusesATenMebibyteBodyNamingTheLimit) {
    const std::string header = "PUT /api/scenario HTTP/1.1\r\nHost: " + sim->host() + "\r\nContent-Length: 10485760\r\n";
    // Waiting for the word to send, as curl does: refused before the body.
    HttpConnection waiting(sim->address, sim->port);
    waiting.send(header + "Expect: 100-continue\r\n\r\n");
    HttpAnswer answer = waiting.answer();
    EXPECT_EQ(answer.status, 413);
    EXPECT_NE(answer.body.find("body of 10485760 bytes over the limit of 4194304 bytes"), std::string::npos)
        << answer.body;
    // Sending at once: refused as soon as the header is in.
    HttpConnection sending(sim->address, sim->port);
    sending.send(header + "\r\n" + std::string(1 << 16, '{'));
    answer = sending.answer();
    EXPECT_EQ(answer.status, 413);
    EXPECT_NE(answer.body.find("over the limit of 4194304 bytes"), std::string::npos) << answer.body;
    EXPECT_EQ(read(), 0);
}

// Idle connections and a client that sends its request a byte a second hold
// up no other: the request is answered while they are all open, and they
// are still served afterwards.
TEST_F(ControlApi, AnswersWhileAThousandConnectionsIdleAndOneSendsSlowly) {
    constexpr std::size_t idleCount = 1000;
    if (!test::allowOpenFiles(idleCount + 200)) GTEST_SKIP() << "this process may not open " << idleCount << " files";
    const test::IdleConnections idle(sim->address, sim->port, idleCount);
    HttpConnection lastIdle(sim->address, sim->port);
    const std::string request = httpRequest("GET", "/api/devices", sim->host());
    const test::SlowSender slow(sim->address, sim->port, request);

    const auto [status, devices] = call("GET", "/api/devices");
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(devices.contains("devices"));
    // The idle connections are still open and served.
    ASSERT_TRUE(lastIdle.send(request));
    EXPECT_EQ(lastIdle.answer().status, 200);
    EXPECT_EQ(read(), 0);
}

// A token asked of every API request, on loopback too; the page's files need none.
class ControlApiWithToken : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim = startSim({"--http-token", "s3cret-token"}); }
    static void TearDownTestSuite() { stopSim(sim); }
    static std::unique_ptr<Sim> sim;
};

std::unique_ptr<Sim> ControlApiWithToken::sim;

TEST_F(ControlApiWithToken, AsksForTheTokenOfEveryApiRequest) {
    ASSERT_TRUE(sim);
    const struct {
        const char* what;
        std::string method;
        std::string path;
        Fields fields;
        int status;
        const char* error;
    } cases[] = {
        {"no token", "PUT", "/api/devices/2/behaviour", {}, 401, "asks for its token"},
        {"wrong token", "PUT", "/api/devices/2/behaviour", {{"Authorization", "Bearer s3cret-tokem"}}, 401,
         "wrong token"},
        {"another scheme", "GET", "/api/devices", {{"Authorization", "Basic czNjcmV0LXRva2Vu"}}, 401,
         "asks for its token"},
        {"the token", "GET", "/api/devices", {{"Authorization", "Bearer s3cret-token"}}, 200, ""},
        {"the page", "GET", "/", {}, 200, ""},
    };
    for (const auto& c : cases) {
        const std::string body = c.method == "PUT" ? R"({"fault": "close"})" : "";
        const HttpAnswer answer = ask(*sim, httpRequest(c.method, c.path, sim->host(), c.fields, body));
        EXPECT_EQ(answer.status, c.status) << c.what;
        if (c.status == 401) {
            EXPECT_EQ(answer.field("www-authenticate").rfind("Bearer", 0), 0u) << c.what;
            EXPECT_NE(json::parse(answer.body, nullptr, false).value("error", "").find(c.error), std::string::npos)
                << c.what << ": " << answer.body;
        }
    }
    const HttpAnswer devices = ask(*sim, httpRequest("GET", "/api/devices", sim->host(),
                                                          {{"Authorization", "Bearer s3cret-token"}}));
    EXPECT_TRUE(json::parse(devices.body)["devices"].empty());  // nothing was set
}

TEST(ControlApiProgram, RefusesAnAddressOffLoopbackWithoutAToken) {
    std::vector<std::string> words = simCommand();
    words.insert(words.end(), {"--http", "0.0.0.0:0"});
    Program program(words, true);
    std::string said;
    while (const auto line = program.line()) said += *line + "\n";
    EXPECT_EQ(program.wait(), 1);
    EXPECT_NE(said.find("0.0.0.0 is not a loopback address"), std::string::npos) << said;
    EXPECT_NE(said.find("--http-token"), std::string::npos) << said;
    EXPECT_EQ(said.find("listening on"), std::string::npos) << said;  // nothing was started
}

// A stop sent the moment the program says where it listens ends it in order,
// not by the signal's default action (status 130).
TEST(ControlApiProgram, StopsInOrderRightAfterSayingWhereItListens) {
    for (int round = 0; round < 20; ++round) {
        auto sim = startSim();
        ASSERT_TRUE(sim);
        EXPECT_EQ(sim->program->stop(), 0) << "round " << round;
    }
}

TEST(ControlApiProgram, SaysItsVersion) {
    std::vector<std::string> words = simCommand();
    words.push_back("--version");
    Program program(words);
    EXPECT_EQ(program.line(), "morlune-sim " MORLUNE_VERSION);
    EXPECT_EQ(program.wait(), 0);
}

}  // namespace
}  // namespace morlune::sim
