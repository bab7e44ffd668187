// The dissector on captures of the library talking to the emulator on
// loopback, made while the test runs, and on the kept captures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "morlune.h"
#include "morlune_kit/lists.h"
#include "morlune_kit/wire.h"
#include "morlune_sim/emulator.h"
#include "morlune_test/loopback.h"

namespace {

using capture::Rows;
using capture::Tcpdump;
using capture::Tshark;
using morlune::sim::Bytes;
using morlune::sim::Emulator;
using morlune::sim::Face;
using morlune::sim::Millis;
namespace step = morlune::sim::step;

// Two lowercase hex digits per byte with no separator, the form compared with the dissector's byte
// fields: {0x02, 0x4F} gives "024f".
std::string hexText(const Bytes& bytes) {
    std::string text;
    char part[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(part, sizeof part, "%02x", b);
        text += part;
    }
    return text;
}

// Joins with ',' the same way tshark's aggregator does: {1, 8000} gives "1,8000".
std::string joined(const std::vector<std::uint32_t>& numbers) {
    std::string text;
    for (auto n : numbers) {
        if (!text.empty()) text += ',';
        text += std::to_string(n);
    }
    return text;
}

// Both ends are included, so range(100, 200) has 101 numbers; first greater than last gives none.
std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t last) {
    std::vector<std::uint32_t> numbers;
    for (auto n = first; n <= last; ++n) numbers.push_back(n);
    return numbers;
}

// Cases print as their names in test listings.
template <class Case>
void printCase(const Case& c, std::ostream* out) {
    *out << c.name;
}

// googletest appends this to each instantiated test's name, so the case names must be unique and
// may use only letters, digits and underscores.
template <class Case>
std::string caseName(const testing::TestParamInfo<Case>& param) {
    return param.param.name;
}

// An emulator on an address of the test's own, and a tcpdump that sees only it.
class Capture : public testing::Test {
protected:
    // Listens on port 8000 and, with `held`, on a free port for held connections.
    void listen(Face face, bool held = false) {
        // The candidate that listenOnFreeLoopback accepts becomes the test's address, and every
        // other listener and the capture filter use it.
        address = morlune::test::listenOnFreeLoopback(
            [&](const std::string& candidate) { emulator.listen(candidate, 8000, face); });
        // Port 0 lets the emulator pick a free port, which it returns.
        if (held) heldPort = emulator.listen(address, 0, face);
        // Starts only after every listener is set up.
        emulator.start();
        tshark.file = capture::scratch("exchange.pcap");
        // The dissector learns which port is the device side of held connections from this
        // preference.
        if (held) tshark.heldPorts.push_back(std::to_string(heldPort));
    }

    // Empty when tcpdump listens to the test's address; else why this
    // machine cannot capture.
    std::string startCapture() {
        // Filtering on the test's own address and TCP keeps other tests' loopback traffic out of
        // this capture.
        dump = std::make_unique<Tcpdump>(tshark.file, "host " + address + " and tcp");
        return dump->start();
    }

    void finishCapture() {
        // An ASSERT in a helper returns only from the helper. finished then stays false, so
        // TearDown does not run tshark on a capture that never ended.
        const std::string problem = dump->finish();
        ASSERT_EQ(problem, "");
        finished = true;
    }

    // Whatever a test looked at, the dissector must have run cleanly on
    // every frame of its capture.
    void TearDown() override {
        // Only a finished capture is complete in its file, so the Lua-error and malformed check
        // runs only then.
        if (finished) {
            EXPECT_TRUE(tshark.frames("_ws.lua.error || _ws.malformed").empty());
        }
    }

    Emulator emulator;
    std::string address;
    std::uint16_t heldPort = 0;
    std::unique_ptr<Tcpdump> dump;
    bool finished = false;
    Tshark tshark;
};

// GTEST_SKIP returns only from the function it is written in, so a macro is needed to leave the
// test body itself. The do/while makes it one statement.
#define START_CAPTURE()                                                   \
    do {                                                                  \
        const std::string why = startCapture();                           \
        if (!why.empty()) GTEST_SKIP() << "cannot capture on lo: " << why; \
    } while (0)

// A plain socket host, for what the library never does.
struct RawHost {
    // TCP_NODELAY stops the kernel from holding small sends back under Nagle's algorithm.
    // connected is the only sign of failure: socket and inet_pton results are not checked.
    RawHost(const std::string& address, std::uint16_t port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        connected = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~RawHost() { close(fd); }
    bool send(const Bytes& bytes) const {
        return ::send(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    }
    // Returns fewer than count bytes when the peer closes or recv fails.
    Bytes receive(std::size_t count) const {
        Bytes bytes(count);
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = recv(fd, bytes.data() + got, count - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
        return bytes;
    }
    int fd = -1;
    bool connected = false;
};

// ---------------------------------------------------------------------------
// One-shot read: the command header, the reply (reassembled when the device
// sends it in pieces) and the host's acknowledgement, paired.

struct ReadCase {
    const char* name;
    std::int32_t commandLength;
    std::int32_t replyLength;
    std::vector<std::size_t> pieces;
};

void PrintTo(const ReadCase& c, std::ostream* out) { printCase(c, out); }

class ReadCapture : public Capture, public testing::WithParamInterface<ReadCase> {};

TEST_P(ReadCapture, ShowsHeaderReplyAndAcknowledgementPaired) {
    const ReadCase& c = GetParam();
    listen(Face::device);
    morlune::sim::Scenario scenario;
    auto& reaction = scenario.on(1, 0x10);
    reaction.commandLength = static_cast<std::size_t>(c.commandLength);
    reaction.replyLength = static_cast<std::size_t>(c.replyLength);
    reaction.pieces = c.pieces;
    emulator.setScenario(scenario);
    START_CAPTURE();

    // Eight bytes leave room for the checksum byte after a command of up to 7 bytes. The check
    // below reads it at cmd[commandLength].
    std::uint8_t cmd[8] = {0x01, 0x10, 0x00, 0x00, 0x07, 0x08, 0x00, 0x00};
    // The reply buffer holds replyLength bytes plus the checksum byte received after them.
    std::vector<std::uint8_t> reply(static_cast<std::size_t>(c.replyLength) + 1);
    ASSERT_EQ(IPGetData(c.commandLength, cmd, c.replyLength, reply.data(), address.c_str()), 0);
    finishCapture();

    // The question a field engineer asks first, in a single pass.
    Tshark onePass = tshark;
    onePass.twoPass = false;
    // A single-pass tshark run builds the tree frame by frame without seeing later frames. The
    // summary rows must still come out right that way.
    Rows summary = onePass.fields("morlune", {"morlune.device", "morlune.command", "morlune.checksum.status"});
    // The host's acknowledgement and frames that carry only part of the
    // reply have none of these fields.
    std::erase(summary, std::vector<std::string>{"", "", ""});
    // Two rows are left: the command, with device and command code, and the whole reply, with only
    // its checksum status.
    ASSERT_EQ(summary.size(), 2u);
    EXPECT_EQ(summary[0], (std::vector<std::string>{"1", "0x10", "good"}));
    EXPECT_EQ(summary[1], (std::vector<std::string>{"", "", "good"}));

    const Rows command = tshark.fields("morlune.type == \"Command\"", {"morlune.checksum", "morlune.response_in"});
    char checksum[8];
    // Formatted as the dissector shows it, for example "0x11".
    std::snprintf(checksum, sizeof checksum, "0x%02x", cmd[c.commandLength]);
    const Rows answer = tshark.fields("morlune.type == \"Reply\"",
                                      {"frame.number", "morlune.reply", "morlune.response_to", "morlune.time"});
    const Rows ack = tshark.fields("morlune.type == \"Acknowledgement (host)\"", {"morlune.ack"});
    ASSERT_EQ(command.size(), 1u);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(command[0][0], checksum);
    // The command's response_in must name the reply's frame.
    EXPECT_EQ(command[0][1], answer[0][0]);
    // The reply field excludes the final checksum byte, so the trailing byte of the buffer is
    // dropped before comparing.
    EXPECT_EQ(answer[0][1], hexText(Bytes(reply.begin(), reply.end() - 1)));
    EXPECT_FALSE(answer[0][2].empty());
    EXPECT_FALSE(answer[0][3].empty());
    // A single acknowledgement frame, whose bytes show as "024f".
    EXPECT_EQ(ack, (Rows{{"024f"}}));
    EXPECT_TRUE(tshark.frames("_ws.expert.severity >= warning").empty());
}

// pieces gives the sizes of the device's first pieces. ThreePieces lists two, and its name counts
// a third piece for the rest of the reply.
INSTANTIATE_TEST_SUITE_P(Read, ReadCapture,
                         testing::Values(ReadCase{"OnePiece", 4, 16, {}}, ReadCase{"ThreePieces", 4, 2500, {700, 900}},
                                         ReadCase{"SixByteCommand", 6, 16, {}}),
                         caseName<ReadCase>);

// ---------------------------------------------------------------------------
// One-shot write of a block paced in two chunks.

TEST_F(Capture, WriteShowsPacedDataBlockAndAcknowledgement) {
    listen(Face::device);
    morlune::sim::Scenario scenario;
    scenario.on(1, 0x20).dataLength = 1000;
    emulator.setScenario(scenario);
    START_CAPTURE();

    std::uint8_t cmd[5] = {0x01, 0x20, 0x00, 0x00, 0x00};
    // 1000 data bytes plus one for the byte IPSendData sends after them.
    std::vector<std::uint8_t> data(1001, 0x5A);
    ASSERT_EQ(IPSendData(4, cmd, 1000, data.data(), address.c_str()), 0);
    finishCapture();

    const Rows block = tshark.fields("morlune.type == \"Data block\"",
                                     {"morlune.data.length", "morlune.checksum.status", "morlune.chunk"});
    // The 1001-byte block is shown as chunks of 1000 and 1.
    EXPECT_EQ(block, (Rows{{"1000", "good", "1000,1"}}));
    // Exactly one acknowledgement frame, and it carries a response_to.
    EXPECT_EQ(tshark.fields("morlune.ack", {"morlune.ack.status", "morlune.response_to"}).size(), 1u);
    EXPECT_EQ(tshark.fields("morlune.ack", {"morlune.ack.status"}), (Rows{{"complete"}}));
    EXPECT_TRUE(tshark.frames("_ws.expert.severity >= warning").empty());
}

// ---------------------------------------------------------------------------
// Black-list downloads: the dissector lists the numbers the device decoded,
// and flags a bitmap whose walk stopped early.

struct ListCase {
    const char* name;
    std::vector<std::uint32_t> numbers;
    const char* form;
    const char* flag;  // the expert info the block raises, or none
};

void PrintTo(const ListCase& c, std::ostream* out) { printCase(c, out); }

class BlackListCapture : public Capture, public testing::WithParamInterface<ListCase> {};

TEST_P(BlackListCapture, ListsTheNumbersTheDeviceDecodes) {
    const ListCase& c = GetParam();
    listen(Face::device);
    START_CAPTURE();

    // Each number becomes one entry of the caller's list.
    const Bytes entries = morlune::kit::listEntries(c.numbers);
    const std::int32_t count = static_cast<std::int32_t>(c.numbers.size());
    ASSERT_EQ(IPsendBlack(1, count, entries.data(), address.c_str()), 0);
    finishCapture();
    // The numbers the emulator decoded are the reference: the dissector must list the same numbers
    // and the same count, even when the walk stopped early.
    const auto lists = emulator.blackLists();
    ASSERT_EQ(lists.size(), 1u);

    const Rows block = tshark.fields("morlune.type == \"List block\"",
                                     {"morlune.blacklist.form", "morlune.blacklist.number",
                                      "morlune.blacklist.count", "morlune.checksum.status"});
    ASSERT_EQ(block.size(), 1u);
    EXPECT_EQ(block[0][0], c.form);
    EXPECT_EQ(block[0][1], joined(lists[0].list.numbers));
    EXPECT_EQ(block[0][2], std::to_string(lists[0].list.numbers.size()));
    EXPECT_EQ(block[0][3], "good");
    const std::string flags = "morlune.blacklist.walk || morlune.blacklist.zero";
    // An empty flag means no frame may raise either warning. Otherwise exactly one frame raises
    // one, and it must be the named one.
    EXPECT_EQ(tshark.frames(flags).size(), *c.flag ? 1u : 0u);
    if (*c.flag) {
        EXPECT_EQ(tshark.frames(c.flag).size(), 1u) << c.flag;
    }
    // The library keeps the pause between chunks, so no chunk may be flagged as coming too soon.
    EXPECT_TRUE(tshark.frames("morlune.chunk.pause.short").empty());

    const Rows header = tshark.fields("morlune.command == 0xa5", {"morlune.device", "morlune.response_in"});
    ASSERT_EQ(header.size(), 1u);
    EXPECT_EQ(header[0][0], "1");
    // The single complete acknowledgement must be the frame named as the response to the 0xa5
    // header.
    EXPECT_EQ(tshark.frames("morlune.ack.status == \"complete\""), std::vector<std::string>{header[0][1]});
}

// The cases cover a bitmap, single entries at a page edge, at the highest 17-bit number and at 0,
// and lists whose order (a step down, a leading 0, a first entry above the last) stops the bitmap
// walk.
INSTANTIATE_TEST_SUITE_P(
    BlackList, BlackListCapture,
    testing::Values(
        ListCase{"Bitmap", [] {
                     auto n = range(100, 200);
                     n.insert(n.end(), {250, 1024, 4000});
                     return n;
                 }(),
                 "bitmap", ""},
        // 1000 data bytes: two chunks with the 1300 ms pause between them.
        ListCase{"BitmapInTwoChunks", {1, 8000}, "bitmap", ""},
        ListCase{"SingleEntryPageBoundary", {1025}, "single entry", ""},
        ListCase{"SingleEntryHigh", {131071}, "single entry", ""},
        // Offset FF: the device reads the number 2048.
        ListCase{"SingleEntryZero", {0}, "single entry", "morlune.blacklist.zero"},
        ListCase{"WalkStopsAtStepDown", {1, 2, 100, 50}, "bitmap", "morlune.blacklist.walk"},
        ListCase{"WalkStopsAtFirstZero", {0, 4}, "bitmap", "morlune.blacklist.walk"},
        ListCase{"WalkStopsAtFirstEntry", {9, 3}, "bitmap", "morlune.blacklist.walk"}),
    caseName<ListCase>);

// ---------------------------------------------------------------------------
// Held connection: both presence stages with the output bytes, a held read
// followed by the two zero bytes, and an acknowledged held send.

TEST_F(Capture, HeldConnectionShowsPresenceStagesAndHeldExchanges) {
    // true adds the held-connection listener that ipConnectDevice uses below.
    listen(Face::device, true);
    morlune::sim::Scenario scenario;
    scenario.on(1, 0x10).replyLength = 4;
    scenario.on(1, 0x20).dataLength = 3;
    emulator.setScenario(scenario);
    START_CAPTURE();

    // Connects to the held port, not 8000; -1 means the connection failed.
    const std::int32_t sock = ipConnectDevice(address.c_str(), heldPort);
    ASSERT_NE(sock, -1);
    std::uint8_t out[7] = {};
    // The 7 output bytes filled here must match the output field the dissector shows for the
    // second presence reply.
    EXPECT_EQ(iPonNet(5, out, sock), 0);
    const std::uint8_t read[5] = {0x01, 0x10, 0x00, 0x00, 0x11};
    std::uint8_t reply[5] = {};
    EXPECT_EQ(IPget(5, read, 5, reply, sock), 0);
    // Each 0x21 equals the bytes before it in its part added together: 0x01 + 0x20 for the header,
    // and 0x0A + 0x0B + 0x0C for the data. Likewise 0x11 above equals 0x01 + 0x10.
    const std::uint8_t write[9] = {0x01, 0x20, 0x00, 0x00, 0x21, 0x0A, 0x0B, 0x0C, 0x21};
    EXPECT_EQ(IPsend(9, write, 9, 0, sock), 0);
    ipCloseDevice(sock);
    finishCapture();

    const Rows rows = tshark.fields("morlune", {"morlune.type", "morlune.presence.stage", "morlune.device",
                                                "morlune.command", "morlune.presence.output", "morlune.ack.status"});
    // One row per frame, in capture order, with the asked fields in their asked order; fields a
    // frame lacks are empty.
    const Rows expected = {
        {"Presence stage 1", "1", "5", "0xa0", "", ""},
        {"Presence reply 1", "1", "", "", "", ""},
        {"Presence stage 2", "2", "0", "0xb4", "", ""},
        {"Presence reply 2", "2", "", "", hexText(Bytes(out, out + 7)), ""},
        {"Host frame", "", "1", "0x10", "", ""},
        {"Held reply", "", "", "", "", ""},
        {"Zero bytes", "", "", "", "", ""},
        {"Host frame", "", "1", "0x20", "", ""},
        {"Held reply", "", "", "", "", "complete"},
    };
    EXPECT_EQ(rows, expected);
    // Four frames are answered: both presence stages and both host frames.
    EXPECT_EQ(tshark.fields("morlune.response_in", {"morlune.type"}).size(), 4u);
    EXPECT_TRUE(tshark.frames("_ws.expert.severity >= warning").empty());
}

// ---------------------------------------------------------------------------
// Devices that break the rules, scripted, each raising its expert info.

struct FaultCase {
    const char* name;
    morlune::sim::Script script;
    // Makes the library call under test against the given address and returns its result.
    int (*call)(const std::string& address);
    int result;
    // Exactly one frame must match this filter.
    const char* expert;   // display filter that the capture must match
};

int readCall(const std::string& address) {
    std::uint8_t cmd[5] = {0x01, 0xA1, 0x00, 0x00, 0x00};  // A1: a 1 s wait
    // Four reply bytes plus one for the checksum byte.
    std::uint8_t reply[5] = {};
    return IPGetData(4, cmd, 4, reply, address.c_str());
}

int blackListCall(const std::string& address) {
    const Bytes entries = morlune::kit::listEntries({9});
    return IPsendBlack(1, 1, entries.data(), address.c_str());
}

int writeCall(const std::string& address) {
    std::uint8_t cmd[5] = {0x01, 0x20, 0x00, 0x00, 0x00};
    // Three data bytes plus one for the byte sent after them.
    std::uint8_t data[4] = {1, 2, 3, 0};
    return IPSendData(4, cmd, 3, data, address.c_str());
}

void PrintTo(const FaultCase& c, std::ostream* out) { printCase(c, out); }

class FaultCapture : public Capture, public testing::WithParamInterface<FaultCase> {};

TEST_P(FaultCapture, RaisesItsExpertInfo) {
    const FaultCase& c = GetParam();
    // The scripted face follows the script's steps in order instead of behaving as a device.
    listen(Face::scripted);
    emulator.addScript(c.script);
    START_CAPTURE();
    ASSERT_EQ(c.call(address), c.result);
    finishCapture();
    EXPECT_EQ(tshark.frames(c.expert).size(), 1u) << c.expert;
}

// Each script first expects a 5-byte command. BadReplyChecksum's last byte is 0x00, while the
// bytes before it add to 0xA0, so the reply check fails and IPGetData returns 4. Silence leaves
// receive with nothing, so IPGetData returns 2. SplitAcknowledgement sends the acknowledgement's
// first byte, then the second 300 ms later. writeResult gives 3 for a single byte and 4 for other
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Fault, FaultCapture,
    testing::Values(
        FaultCase{"BadReplyChecksum",
                  {step::expect(5), step::send({0x10, 0x20, 0x30, 0x40, 0x00}), step::silent()},
                  readCall, 4, "morlune.checksum.status == \"bad\" && morlune.checksum.bad.expert"},
        FaultCase{"SplitAcknowledgement",
                  {step::expect(5), step::expect(8), step::sendPieces({0x02, 0x4F}, {1}, Millis{300}), step::silent()},
                  blackListCall, 1, "morlune.ack.split && morlune.ack.status == \"split\""},
        FaultCase{"OneByteAnswer",
                  {step::expect(5), step::expect(4), step::send({0x02}), step::silent()},
                  writeCall, 3, "morlune.ack.short"},
        FaultCase{"WrongAnswer",
                  {step::expect(5), step::expect(4), step::send({0x4F, 0x02}), step::silent()},
                  writeCall, 4, "morlune.ack.wrong"},
        FaultCase{"Silence", {step::expect(5), step::silent()}, readCall, 2,
                  "morlune.response.missing && morlune.command == 0xa1"}),
    caseName<FaultCase>);

// ---------------------------------------------------------------------------
// Hosts that break the rules (the library never does): a raw socket host.

TEST_F(Capture, ChunkSentWithoutItsPauseIsFlagged) {
    listen(Face::device);
    START_CAPTURE();
    {
        RawHost host(address, 8000);
        ASSERT_TRUE(host.connected);
        // 0xA6 equals 0x01 + 0xA5.
        ASSERT_TRUE(host.send({0x01, 0xA5, 0x00, 0x00, 0xA6}));
        Bytes block = {0x00, 0x00, 0xE8, 0x03, 0x00, 0x00};  // 1000 data bytes
        block.resize(6 + 1000, 0x00);
        // Setting the first data byte's lowest bit makes the list hold just the number 1, as
        // checked below.
        block[6] = 0x01;
        block.push_back(morlune::kit::sum8(block));
        // 1007 bytes in all (6 prefix, 1000 data, 1 sum), sent as a first part of 1000 and then
        // the remaining 7.
        ASSERT_TRUE(host.send(Bytes(block.begin(), block.begin() + 1000)));
        ASSERT_TRUE(host.send(Bytes(block.begin() + 1000, block.end())));  // no 1300 ms pause
        // The device still acknowledges. Only the dissector flags the missing pause.
        EXPECT_EQ(host.receive(2), (Bytes{0x02, 0x4F}));
    }
    finishCapture();
    EXPECT_EQ(tshark.frames("morlune.chunk.pause.short").size(), 1u);
    EXPECT_EQ(tshark.fields("morlune.blacklist.number", {"morlune.blacklist.number"}), (Rows{{"1"}}));
}

// ---------------------------------------------------------------------------
// The client's demo: every request paired with its response.

TEST_F(Capture, EveryRequestOfTheDemoIsPaired) {
    // The demo runs its own devices, so the address only needs port 8000 free, and the held port
    // is read from its output.
    address = morlune::test::freeLoopbackAddress(8000);
    tshark.file = capture::scratch("demo.pcap");
    START_CAPTURE();
    const capture::Ran demo = capture::run({MORLUNE_CLI, "demo", "--address", address});
    finishCapture();
    ASSERT_EQ(demo.status, 0) << demo.out << demo.err;
    // "..., port N for held connections."
    const auto held = demo.out.find(" for held connections");
    const auto port = demo.out.rfind("port ", held);
    ASSERT_TRUE(held != std::string::npos && port != std::string::npos) << demo.out;
    // Takes the text between "port " and the phrase: "…, port 40123 for held connections." gives
    // "40123".
    tshark.heldPorts.push_back(demo.out.substr(port + 5, held - port - 5));

    const char* requests =
        "morlune.type == \"Command\" || morlune.type == \"Black-list header\" || morlune.type == \"Host frame\""
        " || morlune.type == \"Presence stage 1\" || morlune.type == \"Presence stage 2\"";
    const Rows paired = tshark.fields(requests, {"morlune.type", "morlune.response_in"});
    // read, write, black list, held frame, two presence stages
    ASSERT_EQ(paired.size(), 6u);
    for (const auto& row : paired) EXPECT_FALSE(row[1].empty()) << row[0] << " has no response";
    // Without a display filter tshark's first pass builds no protocol tree;
    // the frames are the same.
    Rows unfiltered = tshark.fields("", {"frame.number", "morlune.type"});
    // Frames with no morlune type (plain TCP) are dropped. What is left must match the filtered
    // run frame for frame.
    std::erase_if(unfiltered, [](const auto& row) { return row.at(1).empty(); });
    EXPECT_EQ(unfiltered, tshark.fields("morlune", {"frame.number", "morlune.type"}));
    const Rows responses = tshark.fields("morlune.response_to", {"frame.number", "morlune.time"});
    ASSERT_EQ(responses.size(), 6u);
    for (const auto& row : responses) {
        EXPECT_FALSE(row[1].empty()) << "frame " << row[0];
        // Every response frame must be the response_in of one of the paired requests.
        EXPECT_TRUE(std::any_of(paired.begin(), paired.end(), [&](const auto& r) { return r[1] == row[0]; }));
    }
}

// ---------------------------------------------------------------------------
// Kept captures: what loopback cannot produce on demand.

TEST(KeptCapture, RetransmittedSegmentIsNotCountedTwice) {
    // No held ports: this capture has only one-shot connections.
    Tshark tshark{capture::keptCapture("blacklist-retransmission.pcap"), {}};
    const Rows block = tshark.fields("morlune.type == \"List block\"",
                                     {"morlune.blacklist.number", "morlune.checksum.status"});
    ASSERT_EQ(block.size(), 1u);
    std::vector<std::uint32_t> numbers = range(100, 200);
    numbers.insert(numbers.end(), {250, 1024, 4000});
    EXPECT_EQ(block[0][0], joined(numbers));
    EXPECT_EQ(block[0][1], "good");
    EXPECT_EQ(tshark.frames("morlune.ack.status == \"complete\"").size(), 1u);
    // A retransmitted segment must raise no unexpected-frame warning and must not be counted twice
    // in the list.
    EXPECT_TRUE(tshark.frames("morlune.unexpected || _ws.lua.error || _ws.malformed").empty());
}

// A host that sends the second stage as soon as the first reply is in: on
// loopback that takes well under 10 ms only while nothing holds the host up.
TEST(KeptCapture, SecondPresenceStageTooSoonIsFlagged) {
    // 44841 is the device side of the held connection in this capture.
    Tshark tshark{capture::keptCapture("presence-second-stage-early.pcap"), {"44841"}};
    EXPECT_EQ(tshark.frames("morlune.presence.early").size(), 1u);
    EXPECT_EQ(tshark.frames("morlune.type == \"Presence reply 2\"").size(), 1u);
    EXPECT_TRUE(tshark.frames("morlune.unexpected || _ws.lua.error || _ws.malformed").empty());
}

}  // namespace
