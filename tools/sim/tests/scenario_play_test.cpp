// Scenario files as morlune-sim reads them, played to the library on
// loopback addresses from the probe.
#include <gtest/gtest.h>

#include <stdexcept>

#include "default_scenario.h"
#include "morlune.h"
#include "morlune_sim/emulator.h"
#include "morlune_sim/scenario_json.h"
#include "morlune_test/guarded.h"
#include "morlune_test/listen.h"

namespace morlune::sim {
namespace {

using test::Endpoint;
using test::Guarded;
using test::listenAnyPort;
using test::listenDevice;

// Parses a file and plays it: its device entries answer the library's read and write on one
// listener, and its one script runs on a second listener of the scripted face.
TEST(ScenarioPlay, DrivesTheDeviceModelAndTheScripts) {
    // The listener's address only has to be read back; nothing listens there.
    const std::string listen = test::freeLoopbackAddress(0) + ":0";
    const auto file = parseScenarioFile(R"({
        "listen": [")" + listen + R"("],
        "devices": [
            {"device": 4, "code": "A1", "replyLength": 3, "reply": "0A 0B 0C", "pieces": [1], "gapMs": 10},
            {"device": "any", "code": 32, "dataLength": 2, "ack": "4F 02"}
        ],
        "scripts": [[{"expect": 2}, {"send": "C0 C1 C2", "pieces": [1, 1], "gapMs": 5}, {"close": true}]]
    })");
    ASSERT_EQ(file.listen.size(), 1u);
    ASSERT_EQ(file.scripts.size(), 1u);

    // The scenario and the script are set before the listeners are made and before start().
    Emulator emulator;
    emulator.setScenario(file.scenario);
    emulator.addScript(file.scripts[0]);
    // listenDevice gives an address text for the library's device calls, while listenAnyPort gives
    // an address and port for a direct connection.
    const std::string address = listenDevice(emulator, Face::device);
    const Endpoint scripted = listenAnyPort(emulator, Face::scripted);
    emulator.start();

    Bytes read = parseHex("04 A1 00 00 00");
    Guarded reply(4, 0x00);
    EXPECT_EQ(IPGetData(4, read.data(), 3, reply.data(), address.c_str()), 0);
    // The three reply bytes are followed by their sum: 0x0A + 0x0B + 0x0C = 0x21.
    EXPECT_EQ(hex(reply.contents()), "0A 0B 0C 21");

    Bytes write = parseHex("09 20 00 00 00");
    Bytes data = parseHex("01 02 00");
    // Device 9 matches the "any" entry, code 0x20 is the JSON number 32, and the two data bytes
    // meet that entry's dataLength of 2.
    EXPECT_EQ(IPSendData(4, write.data(), 2, data.data(), address.c_str()), 4);  // its ack is 4F 02

    // The script waits for the two bytes AA BB, sends C0 C1 C2 as pieces of 1, 1 and the rest with
    // 5 ms between them, then closes, so IPComm has to gather all three bytes across the pieces.
    const std::int32_t sock = ipConnectDevice(scripted.address.c_str(), scripted.port);
    ASSERT_NE(sock, -1);
    const Bytes frame = parseHex("AA BB");
    Guarded got(3, 0x00);
    EXPECT_EQ(IPComm(2, frame.data(), 3, got.data(), 0, sock), 0);
    EXPECT_EQ(hex(got.contents()), "C0 C1 C2");
    ipCloseDevice(sock);
}

// With no scenario of its own the emulator answers what the docs show: the
// documented read, a write of any code and length (its data block is taken
// as data, never as a command), a black list, the presence query.
TEST(ScenarioPlay, TheDefaultScenarioAnswersTheDocumentedCalls) {
    // The source name "default scenario" is what a refusal of the built-in text would start with.
    const auto file = parseScenarioFile(defaultScenarioText, "default scenario");
    Emulator emulator;
    emulator.setScenario(file.scenario);
    const std::string address = listenDevice(emulator, Face::device);
    // A second device-face listener, reached on its own socket for the presence query and for
    // IPsend.
    const Endpoint held = listenAnyPort(emulator, Face::device);
    emulator.start();

    Bytes read = parseHex("01 10 00 00 00");
    Guarded reply(17);
    EXPECT_EQ(IPGetData(4, read.data(), 16, reply.data(), address.c_str()), 0);

    const struct {
        const char* command;
        std::size_t dataLength;
    } writes[] = {{"01 20 00 00", 4}, {"07 77 00 00", 0}, {"01 B5 00 00", 30}, {"02 33 00 00", 999}};
    for (const auto& w : writes) {
        Bytes command = parseHex(std::string(w.command) + " 00");
        // Each data buffer holds one byte more than the length passed, and the emulator records
        // that extra byte too.
        Bytes data(w.dataLength + 1, 0x5A);
        EXPECT_EQ(IPSendData(4, command.data(), static_cast<std::int32_t>(w.dataLength), data.data(),
                             address.c_str()),
                  0)
            << w.command << ", " << w.dataLength << " data bytes";
    }
    const Bytes entries = listEntries({3, 9});
    EXPECT_EQ(IPsendBlack(1, 2, entries.data(), address.c_str()), 0);

    const std::int32_t sock = ipConnectDevice(held.address.c_str(), held.port);
    ASSERT_NE(sock, -1);
    Guarded presence(7);
    EXPECT_EQ(iPonNet(5, presence.data(), sock), 0);
    const Bytes send = parseHex("01 21 00 00 22 DE AD BE EF 38");
    EXPECT_EQ(IPsend(static_cast<std::int32_t>(send.size()), send.data(), 4, 0, sock), 0);
    ipCloseDevice(sock);

    // Every write arrived whole, as one write each.
    const auto arrived = emulator.writes();
    // The four IPSendData writes, plus the one carried by IPsend.
    ASSERT_EQ(arrived.size(), std::size(writes) + 1);
    for (std::size_t i = 0; i < std::size(writes); ++i) {
        // A write with no data records nothing, not a single byte.
        EXPECT_EQ(arrived[i].data.size(), writes[i].dataLength == 0 ? 0 : writes[i].dataLength + 1) << i;
        EXPECT_TRUE(arrived[i].sound) << i;
    }
    EXPECT_EQ(hex(arrived.back().data), "DE AD BE EF 38");
    ASSERT_EQ(emulator.blackLists().size(), 1u);
    // The numbers given to listEntries come back as the list the emulator kept.
    EXPECT_EQ(emulator.blackLists()[0].list.numbers, (std::vector<std::uint32_t>{3, 9}));
}

// The same refusals as the scenario file's own table, checked here only for the exception type.
TEST(ScenarioPlay, RejectsWhatItCannotRead) {
    const char* const broken[] = {
        R"({"devices": [{"device": 1, "code": "10", "replyLenght": 6}]})",  // misspelt field
        R"({"devices": [{"device": 1, "code": "10", "fault": "sometimes"}]})",
        R"({"devices": [{"device": 1, "code": "10", "reply": "1 2 3"}]})",  // odd hex
        R"({"devices": [{"device": 300, "code": "10"}]})",
        R"({"devices": [{"device": 1, "code": "10", "commandLength": 1}]})",
        R"({"devices": [{"code": "10"}]})",
        R"({"scripts": [[{"jump": 3}]]})",
        R"({"devices": [)",
    };
    for (const char* text : broken) EXPECT_THROW(parseScenarioFile(text), std::runtime_error) << text;
}

}  // namespace
}  // namespace morlune::sim
