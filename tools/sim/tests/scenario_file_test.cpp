// Scenario files: what they set, and every kind of refusal, which names the
// source, the key's path and what was expected.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "morlune_sim/scenario_json.h"
#include "morlune_test/loopback.h"

namespace morlune::sim {
namespace {

// Parses one file that uses every key once, then checks that each value lands in the listen list,
// in the scenario that find() looks up by device and code, or in the scripts.
TEST(ScenarioFile, ReadsEveryKey) {
    // The listener's address is only read back; nothing listens there.
    const std::string address = test::freeLoopbackAddress(0);
    // Device and code take a number, hex text with or without "0x", or "any"; a listen entry takes
    // address:port, a bare address, or a range of addresses with one port.
    const ScenarioFile file = parseScenarioFile(R"({
        "listen": [")" + address + R"(:9000", ")" + address + R"(", "127.0.1.1-127.0.1.200:8000"],
        "devices": [
            {"device": 4, "code": "A1", "commandLength": 3, "replyLength": 3, "reply": "0A 0B", "delayMs": 5,
             "pieces": [1, 2], "gapMs": 10, "fault": "badChecksum", "surplus": "EE"},
            {"device": "any", "code": 32, "dataLength": 2, "ack": "4F 02"},
            {"device": "FF", "code": "0x10", "fault": "none"},
            {"device": 7, "code": "any", "dataLength": "any"}
        ],
        "scripts": [[{"expect": 2}, {"send": "C0 C1", "pieces": [1], "gapMs": 5}, {"send": "C2"},
                     {"pauseMs": 7}, {"silent": true}], [{"close": true}], [{"reset": true}], []]
    })");
    // Listen entries come back as written and in order, and the range stays a single text entry
    // rather than being expanded.
    EXPECT_EQ(file.listen, (std::vector<std::string>{address + ":9000", address, "127.0.1.1-127.0.1.200:8000"}));
    const auto read = file.scenario.find(4, 0xA1);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->commandLength, 3u);
    EXPECT_EQ(read->replyLength, 3u);
    // The reply holds two bytes although replyLength is 3, so the stored bytes are only what the
    // hex text gave.
    EXPECT_EQ(read->reply, (Bytes{0x0A, 0x0B}));
    EXPECT_EQ(read->delay, Millis{5});
    EXPECT_EQ(read->pieces, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(read->gap, Millis{10});
    EXPECT_EQ(read->fault, Fault::badChecksum);
    EXPECT_EQ(read->surplus, Bytes{0xEE});
    // Device "any" matches 77, and code 32, written as a JSON number, is decimal, so it is found
    // under 0x20, while the text "A1" was read as hex.
    const auto write = file.scenario.find(77, 0x20);
    ASSERT_TRUE(write);
    EXPECT_EQ(write->dataLength, 2u);
    EXPECT_EQ(write->ack, (Bytes{0x4F, 0x02}));
    // "FF" and "0x10" are both hex text, and an entry whose fault is "none" still exists and is
    // found.
    EXPECT_TRUE(file.scenario.find(0xFF, 0x10));
    // Code "any" matches 0x5C, and dataLength "any" shows as the anyDataLength flag instead of a
    // number.
    const auto any = file.scenario.find(7, 0x5C);
    ASSERT_TRUE(any);
    EXPECT_TRUE(any->anyDataLength);

    // The empty fourth script is kept, so the count is 4 rather than 3.
    ASSERT_EQ(file.scripts.size(), 4u);
    const Script& first = file.scripts[0];
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(first[0].kind, Step::Kind::expect);
    EXPECT_EQ(first[0].count, 2u);
    EXPECT_EQ(first[1].pieces, std::vector<std::size_t>{1});
    EXPECT_EQ(first[1].gap, Millis{5});
    // The earlier send's gapMs of 5 does not carry over to this send.
    EXPECT_EQ(first[2].gap, Millis{40});  // a send's default gap
    EXPECT_EQ(first[3].kind, Step::Kind::pause);
    // A pause's pauseMs is held in the step's gap field.
    EXPECT_EQ(first[3].gap, Millis{7});
    EXPECT_EQ(first[4].kind, Step::Kind::silent);
    EXPECT_EQ(file.scripts[1][0].kind, Step::Kind::close);
    EXPECT_EQ(file.scripts[2][0].kind, Step::Kind::reset);
    EXPECT_TRUE(file.scripts[3].empty());
}

// Each text must be refused with a std::runtime_error whose message starts with the source name
// and holds both the key's path and a part of what was expected; the 100000-deep array is reported
// at "(top level)" by its shape alone, and 1e400 is refused as not JSON with the number quoted.
TEST(ScenarioFile, RefusesNamingTheKeyAndWhatWasExpected) {
    const std::string address = test::freeLoopbackAddress(0);
    const struct {
        std::string text;
        const char* path;      // the key's path, as the message gives it
        const char* expected;  // a part of what the message says was expected
    } cases[] = {
        // unknown keys at every level
        {R"({"device": [{"device": 1, "code": 16}]})", ": device: ", "unknown key"},
        {R"({"devices": [{"device": 1, "code": "10", "replyLenght": 6}]})", "devices[0].replyLenght", "unknown key"},
        {R"({"scripts": [[{"send": "01", "piece": 1}]]})", "scripts[0][0].piece", "unknown key"},
        {R"({"scripts": [[{"expect": 1, "gapMs": 5}]]})", "scripts[0][0].gapMs", "unknown key"},
        {R"({"scripts": [[{"jump": 3}]]})", "scripts[0][0].jump", "expected a step"},
        {R"({"scripts": [[{}]]})", "scripts[0][0]", "expected a step"},
        // a step that is two things
        {R"({"scripts": [[{"expect": 5, "close": true}]]})", "scripts[0][0].close", "already holds \"expect\""},
        // wrong types
        {R"([1, 2])", "(top level)", "expected an object"},
        {R"({"listen": ")" + address + R"(:8000"})", "listen", "expected an array"},
        {R"({"listen": [8000]})", "listen[0]", "address:port"},
        {R"({"devices": {"device": 1}})", "devices", "expected an array"},
        {R"({"devices": [7]})", "devices[0]", "expected an object"},
        {R"({"devices": [{"device": 1, "code": "10", "replyLength": "6"}]})", "devices[0].replyLength", "whole number"},
        {R"({"devices": [{"device": 1, "code": "10", "reply": 16}]})", "devices[0].reply", "hex text"},
        {R"({"devices": [{"device": 1, "code": "10", "pieces": 2}]})", "devices[0].pieces", "expected an array"},
        {R"({"devices": [{"device": 1, "code": "10", "delayMs": 1.5}]})", "devices[0].delayMs", "whole number"},
        {R"({"devices": [{"device": 1, "code": "10", "fault": true}]})", "devices[0].fault", "\"silence\""},
        {R"({"scripts": [{"expect": 1}]})", "scripts[0]", "expected an array"},
        {R"({"scripts": [[{"silent": "yes"}]]})", "scripts[0][0].silent", "expected true"},
        {R"({"scripts": [[{"close": false}]]})", "scripts[0][0].close", "expected true"},
        // values out of range or unreadable
        {R"({"devices": [{"device": 300, "code": "10"}]})", "devices[0].device", "0 to 255"},
        {R"({"devices": [{"device": -1, "code": "10"}]})", "devices[0].device", "0 to 255"},
        {R"({"devices": [{"device": "every", "code": "10"}]})", "devices[0].device", "0 to 255"},
        {R"({"devices": [{"device": 1, "code": "10 11"}]})", "devices[0].code", "one hex byte"},
        {R"({"devices": [{"device": 1, "code": "10", "dataLength": "all"}]})", "devices[0].dataLength", "or \"any\""},
        {R"({"devices": [{"device": 1, "code": "10", "replyLength": "any"}]})", "devices[0].replyLength", "whole number"},
        {R"({"devices": [{"device": 1, "code": "10", "commandLength": 1}]})", "devices[0].commandLength", "from 2"},
        {R"({"devices": [{"device": 1, "code": "10", "pieces": [2, 0]}]})", "devices[0].pieces[1]", "from 1"},
        {R"({"devices": [{"device": 1, "code": "10", "gapMs": -5}]})", "devices[0].gapMs", "from 0"},
        {R"({"devices": [{"device": 1, "code": "10", "fault": "sometimes"}]})", "devices[0].fault", "\"silence\""},
        {R"({"devices": [{"device": 1, "code": "10", "reply": "1 2 3"}]})", "devices[0].reply", "'1'"},
        {R"({"devices": [{"device": 1, "code": "10", "replyLength": 99999999999}]})", "devices[0].replyLength", "to 16777216"},
        {R"({"scripts": [[{"expect": -1}]]})", "scripts[0][0].expect", "from 0"},
        {R"({"scripts": [[{"pauseMs": 99999999}]]})", "scripts[0][0].pauseMs", "to 3600000"},
        {R"({"listen": [")" + address + R"(:70000"]})", "listen[0]", "address:port"},
        {R"({"listen": ["localhost:8000"]})", "listen[0]", "address:port"},
        {R"({"listen": ["010.0.0.1:8000"]})", "listen[0]", "address:port"},  // octal to inet_addr
        {R"({"listen": ["127.0.1.9-127.0.1.1:8000"]})", "listen[0]", "runs downwards"},
        {R"({"listen": ["127.0.0.1-127.1.0.0:8000"]})", "listen[0]", "more than the limit of 16384"},
        // nested deeper than printing it could go: described, not printed
        {std::string(100000, '[') + std::string(100000, ']'), "(top level)", "got an array of 1 item"},
        // required keys
        {R"({"devices": [{"code": "10"}]})", "devices[0].device", "required"},
        {R"({"devices": [{"device": "any"}]})", "devices[0].code", "required"},
        // not JSON at all
        {R"({"devices": [)", "rehearse.json: not JSON", ""},
        {R"({"devices": [{"device": 1, "code": "10", "replyLength": 1e400}]})", "rehearse.json: not JSON", "1e400"},
    };
    // A text that parses is reported and the loop goes on, so one accepted case does not hide the
    // others.
    for (const auto& c : cases) {
        try {
            // The second argument is the source name that every message must open with.
            parseScenarioFile(c.text, "rehearse.json");
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            // rfind with position 0 can only match at the start, so this is a starts-with check.
            EXPECT_EQ(message.rfind("rehearse.json: ", 0), 0u) << message;
            EXPECT_NE(message.find(c.path), std::string::npos) << c.text << "\n  " << message;
            // An empty expected part, as in the truncated text, matches any message, since
            // find("") returns 0.
            EXPECT_NE(message.find(c.expected), std::string::npos) << c.text << "\n  " << message;
        }
    }
}

// A behaviour names only the keys it changes: laid over a scenario's
// reaction it keeps the rest, and a data length in numbers ends "any".
TEST(ScenarioFile, BehavioursReplaceOnlyTheKeysTheyName) {
    // Two reactions to lay behaviours over: a write of any data length with an ack, and a 16-byte
    // read with a reply.
    Reaction anyWrite;
    anyWrite.anyDataLength = true;
    anyWrite.ack = Bytes{0x4F, 0x02};
    Reaction read;
    read.replyLength = 16;
    read.reply = Bytes{0x01, 0x02};
    // Each case gives a behaviour, the reaction under it and what should result; {"dataLength": 4}
    // over anyWrite sets 4 and clears anyDataLength, while "dataLength": "any" over read sets the
    // flag, and "ack": "" gives an empty ack rather than no ack.
    const struct {
        const char* text;
        Reaction over;
        int code;
        std::size_t dataLength;
        bool anyDataLength;
        Fault fault;
        std::size_t replyLength;
        std::optional<Bytes> ack;
    } cases[] = {
        {R"({"fault": "silence"})", anyWrite, Scenario::anyCode, 0, true, Fault::silence, 0, Bytes{0x4F, 0x02}},
        {R"({"code": "20", "dataLength": 4})", anyWrite, 0x20, 4, false, Fault::none, 0, Bytes{0x4F, 0x02}},
        {R"({"code": 16, "dataLength": "any", "ack": ""})", read, 0x10, 0, true, Fault::none, 16, Bytes{}},
        {R"({"replyLength": 4})", read, Scenario::anyCode, 0, false, Fault::none, 4, std::nullopt},
    };
    for (const auto& c : cases) {
        const BehaviourChange change = parseBehaviour(c.text);
        // layOver writes into a copy, so c.over stays as the baseline for the reply check below.
        Reaction laid = c.over;
        change.keys.layOver(laid);
        // The code stays on the change rather than the reaction, and a behaviour with no code
        // gives Scenario::anyCode.
        EXPECT_EQ(change.code, c.code) << c.text;
        EXPECT_EQ(laid.dataLength, c.dataLength) << c.text;
        EXPECT_EQ(laid.anyDataLength, c.anyDataLength) << c.text;
        EXPECT_EQ(laid.fault, c.fault) << c.text;
        EXPECT_EQ(laid.replyLength, c.replyLength) << c.text;
        // No case names reply, so it keeps the value of the reaction laid over.
        EXPECT_EQ(laid.reply, c.over.reply) << c.text;
        EXPECT_EQ(laid.ack, c.ack) << c.text;
    }
    // The description holds only the reaction's keys, reprinted as compact JSON, with the code
    // left out.
    EXPECT_EQ(parseBehaviour(R"({"code": "20", "delayMs": 5})").description, R"({"delayMs":5})");
}

// Loads from disk; the directory and the default file's path come from the macros
// MORLUNE_SCENARIOS and MORLUNE_DEFAULT_SCENARIO.
TEST(ScenarioFile, TheShippedExamplesAreValid) {
    for (const char* name : {"rehearsal.json"}) {
        EXPECT_NO_THROW(loadScenarioFile(std::string(MORLUNE_SCENARIOS) + "/" + name)) << name;
    }
    // A file that cannot be opened is refused with the same exception type as one that cannot be
    // parsed.
    EXPECT_THROW(loadScenarioFile(std::string(MORLUNE_SCENARIOS) + "/no-such-file.json"), std::runtime_error);
    EXPECT_NO_THROW(loadScenarioFile(MORLUNE_DEFAULT_SCENARIO));
}

}  // namespace
}  // namespace morlune::sim
