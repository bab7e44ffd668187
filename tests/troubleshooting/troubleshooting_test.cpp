// The troubleshooting page checked against the emulator program: for every
// cause the page gives under a heading, a host makes the mistake (or the
// emulator plays the fault, by a scenario or a script) and must get the
// result the heading names. The host is the client `morlune`, or, for the
// mistakes the client refuses to make, a Python host over bindings/.
// Each row starts a morlune-sim of its own with the row's scenario.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "morlune_test/loopback.h"
#include "morlune_test/process.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

enum class Host { client, python };

// In a call, {address} is the device's address (port 8000, and {held} for
// held connections); {aside} has the device on another port than 8000 only;
// {unanswered} leaves connection attempts to its port 8000 unanswered; on
// {nobody} nothing listens.
struct Row {
    const char* heading;   // the entry on the page
    const char* mistake;   // what the host or the device does wrong
    const char* scenario;  // the emulator's scenario ("": its built-in one); one with scripts plays them
    Host host;
    const char* call;      // the client's arguments, or the Python host's code
    int result;            // what the page says the host gets
    const char* shows = "";     // JSON members the host's output holds as well
    const char* logShows = "";  // a line's end in the emulator's frame log
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.mistake; }

const Row rows[] = {
    {"`ipConnectDevice` returns -1", "a port the device does not listen on", "",
     Host::client, "presence {aside} 8000 --device 5", -1},
    {"`ipConnectDevice` returns -1", "an address where nothing listens", "",
     Host::client, "presence {nobody} {held} --device 5", -1},
    {"`ipConnectDevice` returns -1", "a device that does not answer within 1 s", "",
     Host::client, "presence {unanswered} 8000 --device 5", -1},

    {"`IPGetData` returns 1 / `IPsendBlack` returns 1 quickly", "a read of a device on another port", "",
     Host::client, R"(read {aside} --cmd "01 10 00 00" --reply-len 16)", 1, R"("connection": "none")"},
    // The client says nothing was sent when the call ends before the pauses a
    // connected call spends; a list long enough to be paced (342 ms) leaves
    // room for a loaded machine, as the paced block below (1331 ms) does.
    {"`IPGetData` returns 1 / `IPsendBlack` returns 1 quickly", "a list for a device on another port", "",
     Host::client, "blacklist {aside} --device 1 5 200", 1, R"("connection": "none")"},
    // A list long enough for a pause (1-200: 32 bytes, then 332 ms), so the time tells.
    {"`IPGetData` returns 1 / `IPsendBlack` returns 1 quickly", "the device does not acknowledge the list",
     R"({"devices": [{"device": 1, "code": "A5", "fault": "silence"}]})",
     Host::client, "blacklist {address} --device 1 1-200", 1, R"("connection": "made")"},

    {"`IPGetData` returns 2", "a device number the device does not have",
     R"({"devices": [{"device": 1, "code": "10", "replyLength": 16}]})",
     Host::client, R"(read {address} --cmd "02 10 00 00" --reply-len 16)", 2},
    {"`IPGetData` returns 2", "a command code the device does not know",
     R"({"devices": [{"device": 1, "code": "10", "replyLength": 16}]})",
     Host::client, R"(read {address} --cmd "01 11 00 00" --reply-len 16)", 2},
    {"`IPGetData` returns 2", "a negative replyLen", "",
     Host::python, R"(result, _ = lib.ip_get_data(bytes.fromhex("01 10 00 00"), -1, "{address}"))", 2},
    {"`IPGetData` returns 2", "the device stays silent",
     R"({"devices": [{"device": 1, "code": "10", "replyLength": 16, "fault": "silence"}]})",
     Host::client, R"(read {address} --cmd "01 10 00 00" --reply-len 16)", 2},
    {"`IPGetData` returns 2", "the device closes without answering",
     R"({"devices": [{"device": 1, "code": "10", "replyLength": 16, "fault": "close"}]})",
     Host::client, R"(read {address} --cmd "01 10 00 00" --reply-len 16)", 2},

    // 01 10 00 00 11 is a sound command; the library's checksum of all five, 22, is the stray byte.
    {"`IPGetData` returns 0 but the device sees a stray byte", "the command passed with its checksum",
     R"({"devices": [{"device": 1, "code": "10", "replyLength": 16}]})",
     Host::client, R"(read {address} --cmd "01 10 00 00 11" --reply-len 16)", 0, "",
     "22 02 4F  command cut short"},

    {"`IPGetData` returns 3", "a replyLen that counts the checksum",
     R"({"devices": [{"device": 1, "code": "10", "replyLength": 16}]})",
     Host::client, R"(read {address} --cmd "01 10 00 00" --reply-len 17)", 3},
    {"`IPGetData` returns 3", "the device closes partway through the reply",
     R"({"scripts": [[{"expect": 5}, {"send": "00 11 22 33"}, {"close": true}]]})",
     Host::client, R"(read {address} --cmd "01 10 00 00" --reply-len 16)", 3},

    {"`IPGetData` returns 4", "the device spoils the checksum",
     R"({"devices": [{"device": 1, "code": "10", "replyLength": 16, "fault": "badChecksum"}]})",
     Host::client, R"(read {address} --cmd "01 10 00 00" --reply-len 16)", 4},
    {"`IPGetData` returns 4", "a replyLen one short",
     R"({"devices": [{"device": 1, "code": "10", "replyLength": 16,
                      "reply": "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10"}]})",
     Host::client, R"(read {address} --cmd "01 10 00 00" --reply-len 15)", 4},

    {"`IPSendData` returns 1", "a write to a device on another port", "",
     Host::client, R"(write {aside} --cmd "01 20 00 00" --data "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")", 1,
     R"("connection": "none")"},
    {"`IPSendData` returns 1", "a device that does not answer the attempt", "",
     Host::client, R"(write {unanswered} --cmd "01 20 00 00" --data "DE AD BE EF")", 1,
     R"("connection": "unknown")"},
    {"`IPSendData` returns 1", "the device closes instead of acknowledging",
     R"({"devices": [{"device": 1, "code": "20", "dataLength": 4, "fault": "close"}]})",
     Host::client, R"(write {address} --cmd "01 20 00 00" --data "DE AD BE EF")", 1, R"("frame": "01 20 00 00 21")"},

    {"`IPSendData` returns 3", "the device does not acknowledge",
     R"({"devices": [{"device": 1, "code": "20", "dataLength": 4, "fault": "silence"}]})",
     Host::client, R"(write {address} --cmd "01 20 00 00" --data "DE AD BE EF")", 3},
    {"`IPSendData` returns 3", "the device sends 02 and 4F apart",
     R"({"devices": [{"device": 1, "code": "20", "dataLength": 4, "pieces": [1], "gapMs": 1000}]})",
     Host::client, R"(write {address} --cmd "01 20 00 00" --data "DE AD BE EF")", 3},

    {"`IPSendData` returns 4 / `IPsend` returns 1 after an answer", "the device answers 4F 02",
     R"({"devices": [{"device": 1, "code": "20", "dataLength": 4, "ack": "4F 02"}]})",
     Host::client, R"(write {address} --cmd "01 20 00 00" --data "DE AD BE EF")", 4},
    {"`IPSendData` returns 4 / `IPsend` returns 1 after an answer", "the device answers 02 4E",
     R"({"devices": [{"device": 1, "code": "20", "dataLength": 4, "ack": "02 4E"}]})",
     Host::client, R"(write {address} --cmd "01 20 00 00" --data "DE AD BE EF")", 4},
    {"`IPSendData` returns 4 / `IPsend` returns 1 after an answer", "the device answers IPsend with 4F 02",
     R"({"devices": [{"device": 1, "code": "20", "dataLength": 4, "ack": "4F 02"}]})",
     Host::client, R"(raw {address} {held} --op send --send "01 20 00 00 21 DE AD BE EF 38")", 1},

    {"`IPsendBlack` returns 6", "an empty list", "",
     Host::client, "blacklist {address} --device 1", 6},

    {"`IPsendBlack` returned 0 but the device lacks numbers", "a repeated number", "",
     Host::python, R"(result = lib.ip_send_black(1, [3, 9, 9, 12], "{address}"))", 0, "",
     "list block, bitmap of 2 data bytes, 2 numbers: 3 9"},
    {"`IPsendBlack` returned 0 but the device lacks numbers", "a step down", "",
     Host::python, R"(result = lib.ip_send_black(1, [2, 7, 3], "{address}"))", 0, "",
     "list block, bitmap of 1 data bytes, 2 numbers: 2 7"},

    // The device resets the connection instead of answering the first call.
    {"`IPComm` / `IPget` return -1, `IPsend` returns -1", "a call after the device has gone",
     R"({"devices": [{"device": 1, "code": "30", "replyLength": 7, "fault": "reset"}]})",
     Host::python,
     R"(s = lib.ip_connect_device("{address}", {held}); lib.ip_comm(bytes.fromhex("01 30 00 00 31"), 8, s); )"
     R"(result, _ = lib.ip_comm(bytes.fromhex("01 30 00 00 31"), 8, s))", -1},
    // The device reads nothing for a minute: 64 MiB is more than both ends' buffers hold.
    {"`IPComm` / `IPget` return -1, `IPsend` returns -1", "a frame larger than the send buffer",
     R"({"scripts": [[{"pauseMs": 60000}]]})",
     Host::python, R"(s = lib.ip_connect_device("{address}", {held}); result, _ = lib.ip_comm(bytes(64 << 20), 0, s))",
     -1},
    {"`IPComm` / `IPget` return -1, `IPsend` returns -1", "a negative sendLen", "",
     Host::python, R"(result = lib.raw.IPComm(-1, None, 0, None, 0, lib.ip_connect_device("{address}", {held})))", -1},

    {"`IPComm` / `IPget` return -2", "the device stays silent",
     R"({"devices": [{"device": 1, "code": "30", "replyLength": 7, "fault": "silence"}]})",
     Host::client, R"(raw {address} {held} --send "01 30 00 00 31" --recv-len 8)", -2},
    {"`IPComm` / `IPget` return -2", "the device closes",
     R"({"devices": [{"device": 1, "code": "30", "replyLength": 7, "fault": "close"}]})",
     Host::client, R"(raw {address} {held} --send "01 30 00 00 31" --recv-len 8)", -2},
    {"`IPComm` / `IPget` return -2", "the device resets the connection",
     R"({"devices": [{"device": 1, "code": "30", "replyLength": 7, "fault": "reset"}]})",
     Host::client, R"(raw {address} {held} --send "01 30 00 00 31" --recv-len 8)", -2},
    {"`IPComm` / `IPget` return -2", "a recvLen larger than the reply",
     R"({"devices": [{"device": 1, "code": "30", "replyLength": 7}]})",
     Host::client, R"(raw {address} {held} --send "01 30 00 00 31" --recv-len 9)", -2},

    {"`IPsend` returns 1", "the device does not acknowledge",
     R"({"devices": [{"device": 1, "code": "20", "dataLength": 4, "fault": "silence"}]})",
     Host::client, R"(raw {address} {held} --op send --send "01 20 00 00 21 DE AD BE EF 38")", 1},
    {"`IPsend` returns 1", "the device answers 02 alone",
     R"({"devices": [{"device": 1, "code": "20", "dataLength": 4, "ack": "02"}]})",
     Host::client, R"(raw {address} {held} --op send --send "01 20 00 00 21 DE AD BE EF 38")", 1},

    {"`iPonNet` returns 0 but `out` did not change", "the device does not echo its number",
     R"({"devices": [{"device": 5, "code": "B4", "reply": "00 06"}]})",
     Host::client, "presence {address} {held} --device 5", 0, R"("echoed": false)"},
    // The client refuses a device number it cannot send as typed; the binding passes it on.
    {"`iPonNet` returns 0 but `out` did not change", "a negative deviceNo", "",
     Host::python,
     R"(result, out = lib.ip_on_net(-1, lib.ip_connect_device("{address}", {held})); reply = out or b"")", 0,
     R"("reply": "")"},

    {"`iPonNet` returns 3 or -1", "the device closes at the first stage",
     R"({"devices": [{"device": 5, "code": "A0", "fault": "close"}]})",
     Host::client, "presence {address} {held} --device 5", 3},
    {"`iPonNet` returns 3 or -1", "a second reply short of 6 bytes",
     R"({"scripts": [[{"expect": 5}, {"send": "11 22 33 44 55 66 77 88"},
                      {"expect": 5}, {"send": "A1 05 B3 C4 D5"}]]})",
     Host::client, "presence {address} {held} --device 5", 3},
    {"`iPonNet` returns 3 or -1", "a query after the device has gone",
     R"({"devices": [{"device": 5, "code": "A0", "fault": "reset"}]})",
     Host::python,
     R"(s = lib.ip_connect_device("{address}", {held}); lib.ip_on_net(5, s); result, _ = lib.ip_on_net(5, s))", -1},

    // The second call gets the rest of the first reply: A5 A6 A7 and its checksum.
    {"A held connection returns old bytes", "a recvLen shorter than the reply",
     R"({"devices": [{"device": 1, "code": "30", "replyLength": 7, "reply": "A1 A2 A3 A4 A5 A6 A7"}]})",
     Host::python,
     R"(s = lib.ip_connect_device("{address}", {held}); lib.ip_comm(bytes.fromhex("01 30 00 00 31"), 4, s); )"
     R"(result, reply = lib.ip_comm(bytes.fromhex("01 31 00 00 32"), 4, s))", 0, R"("reply": "A5 A6 A7 7C")"},
    // The answer comes 1 s after the first call's 2 s wait, 1 s before the second call's ends.
    {"A held connection returns old bytes", "an answer that comes after the wait",
     R"({"devices": [{"device": 1, "code": "30", "replyLength": 3, "reply": "A1 A2 A3", "delayMs": 3000}]})",
     Host::python,
     R"(s = lib.ip_connect_device("{address}", {held}); lib.ip_comm(bytes.fromhex("01 30 00 00 31"), 4, s); )"
     R"(result, reply = lib.ip_comm(bytes.fromhex("01 31 00 00 32"), 4, s))", 0, R"("reply": "A1 A2 A3 E6")"},
};

// Entries without a row, and why.
const std::map<std::string, std::string> withoutRows = {
    {"`IPsendBlack` takes over 20 seconds", "the library's own pacing: no mistake and no fault"},
    {"Held calls take 40 ms or more each", "a matter of time, which the benchmarks measure"},
    {"Calls from several threads interfere", "which call reads which bytes depends on the threads' timing"},
};

std::vector<std::string> pageHeadings() {
    std::ifstream page(MORLUNE_TROUBLESHOOTING_PAGE);
    std::vector<std::string> headings;
    for (std::string line; std::getline(page, line);)
        if (line.rfind("## ", 0) == 0) headings.push_back(line.substr(3));
    return headings;
}

TEST(Entries, EachHasItsRowsAndEachRowItsEntry) {
    const std::vector<std::string> headings = pageHeadings();
    ASSERT_FALSE(headings.empty()) << "cannot read " << MORLUNE_TROUBLESHOOTING_PAGE;
    const auto onPage = [&](const std::string& heading) {
        return std::find(headings.begin(), headings.end(), heading) != headings.end();
    };
    for (const std::string& heading : headings) {
        const bool hasRow =
            std::any_of(std::begin(rows), std::end(rows), [&](const Row& row) { return heading == row.heading; });
        EXPECT_TRUE(hasRow || withoutRows.contains(heading)) << "no row for the entry: " << heading;
    }
    for (const Row& row : rows) EXPECT_TRUE(onPage(row.heading)) << "no such entry: " << row.heading;
    for (const auto& [heading, why] : withoutRows) EXPECT_TRUE(onPage(heading)) << "no such entry: " << heading;
}

std::string replaced(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values)
        for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
    return text;
}

std::string shellQuoted(const std::string& word) {
    std::string quoted(1, '\'');
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted += '\'';
}

// A morlune-sim of the row's own on addresses of its own, stopped when the
// row is done. Its frame log is collected as it comes.
class Sim {
public:
    explicit Sim(const std::string& scenario) {
        std::vector<std::string> options;
        const std::string path = ::testing::TempDir() + "troubleshooting_" + std::to_string(getpid()) + ".json";
        if (!scenario.empty()) {
            std::ofstream(path) << scenario;
            options = {"--scenario", path};
            if (scenario.find("\"scripts\"") != std::string::npos) options.push_back("--scripted");
        }
        // Another program may take an address between the probe and the emulator's bind.
        for (int attempt = 0; attempt < 8 && !program_; ++attempt) start(options);
        if (!scenario.empty()) std::remove(path.c_str());  // read before the emulator listens
        if (!program_) return;
        const auto held = static_cast<std::uint16_t>(std::stoi(places_["{held}"]));
        places_["{nobody}"] = morlune::test::freeLoopbackAddress(held);
        pump_ = std::thread([this] {
            while (const auto line = program_->line()) {
                std::lock_guard lock(mutex_);
                log_ += *line + "\n";
                grew_.notify_all();
            }
        });
    }

    ~Sim() {
        if (!program_) return;
        program_->stop();
        pump_.join();
    }

    bool listening() const { return program_ != nullptr; }
    std::string expand(const std::string& call) const { return replaced(call, places_); }

    // Whether the log shows `text` at a line's end within `within`: the
    // emulator may log after the host has gone.
    bool waitForLog(const std::string& text, std::chrono::seconds within) {
        std::unique_lock lock(mutex_);
        return grew_.wait_for(lock, within, [&] { return log_.find(text + "\n") != std::string::npos; });
    }

    std::string log() {
        std::lock_guard lock(mutex_);
        return log_;
    }

private:
    void start(std::vector<std::string> options) {
        const std::string address = morlune::test::freeLoopbackAddress(8000);
        const std::string aside = morlune::test::freeLoopbackAddress(8000);
        const std::string unanswered = morlune::test::freeLoopbackAddress(8000);
        std::vector<std::string> words{MORLUNE_SIM};
        words.insert(words.end(), options.begin(), options.end());
        words.insert(words.end(), {"--listen", address + ":8000", "--listen", address + ":0", "--listen", aside + ":0",
                                   "--unanswered", unanswered + ":8000"});
        auto program = std::make_unique<morlune::test::Program>(words);
        if (!program->started()) return;
        // It says where it listens, in the order of the options, before it serves.
        std::map<std::string, std::string> places{
            {"{address}", address}, {"{aside}", aside}, {"{unanswered}", unanswered}};
        const std::string said[] = {"listening on " + address + ":8000 ", "listening on " + address + ":",
                                    "listening on " + aside + ":", "leaving connections to " + unanswered + ":8000 "};
        for (const std::string& expected : said) {
            const std::string text = program->line().value_or("");
            if (text.rfind(expected, 0) != 0) return;  // it could not listen there: stopped as it goes
            if (expected == said[1])
                places["{held}"] = text.substr(expected.size(), text.find(' ', expected.size()) - expected.size());
        }
        program_ = std::move(program);
        places_ = std::move(places);
    }

    std::unique_ptr<morlune::test::Program> program_;
    std::map<std::string, std::string> places_;
    std::thread pump_;
    std::mutex mutex_;
    std::condition_variable grew_;
    std::string log_;
};

std::string commandLine(const Row& row, const Sim& sim) {
    if (row.host == Host::client) return shellQuoted(MORLUNE_CLI) + " --json " + sim.expand(row.call);
    // Nothing is written beside the shipped module.
    return "PYTHONDONTWRITEBYTECODE=1 PYTHONPATH=" + shellQuoted(MORLUNE_BINDINGS) +
           " MORLUNE_LIBRARY=" + shellQuoted(MORLUNE_LIBRARY) + " " +
           shellQuoted(MORLUNE_PYTHON) + " " + shellQuoted(MORLUNE_PYTHON_HOST) + " " +
           shellQuoted(sim.expand(row.call));
}

class Cause : public ::testing::TestWithParam<Row> {};

TEST_P(Cause, GivesTheResultThePageNames) {
    const Row& row = GetParam();
    if (row.host == Host::python && std::string(MORLUNE_PYTHON).empty()) GTEST_SKIP() << "no Python here";
    Sim sim(row.scenario);
    ASSERT_TRUE(sim.listening()) << "morlune-sim did not start listening";

    const morlune::test::Captured ran = morlune::test::runShell(commandLine(row, sim));
    json doc = json::parse(ran.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << ran.out;
    // ipConnectDevice's -1 is the client's status 69, without a result.
    const json result = doc["result"].is_null() && ran.status == 69 ? json(-1) : doc["result"];
    EXPECT_EQ(result, row.result) << ran.out << sim.log();
    const json shows = json::parse(std::string("{") + row.shows + "}");
    for (const auto& [key, value] : shows.items()) EXPECT_EQ(doc[key], value) << key << " in " << ran.out;
    if (*row.logShows != '\0') {
        EXPECT_TRUE(sim.waitForLog(row.logShows, 10s)) << sim.log();
    }
}

std::string words(const char* text) {
    std::string name;
    bool start = true;
    for (const char* c = text; *c != '\0'; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c)) == 0) {
            start = true;
            continue;
        }
        name += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
        start = false;
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Page, Cause, ::testing::ValuesIn(rows), [](const auto& param) {
    return words(param.param.heading) + "_" + words(param.param.mistake);
});

}  // namespace
