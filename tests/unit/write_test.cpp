// IPSendData: one connection attempt, command out, data block paced out,
// acknowledgement in (unless the code says not to wait), closed.
#include "morlune.h"
#include "unit.h"

namespace {

using fake::ConnectStart;

// Each transaction's trace starts with these four events: startup, socket 100 made nonblocking,
// and one connect to port 8000 of the given address. It ends with closing socket 100 and cleanup.
const Trace opened = {"startup", "socket 100", "nonblocking 100", "connect 198.51.100.4:8000"};
const Trace closed = {"close 100", "cleanup"};
// Expected traces list only the events between the opening and the closing ones; around puts the
// fixed events on either side.
Trace around(const Trace& middle) { return cat(cat(opened, middle), closed); }

// One arrival from the device, holding the given hex bytes.
fake::Arrival piece(const char* bytes) { return {fake::Arrival::bytes, hex(bytes)}; }


// One row of the pacing table. chunks are the data sends and include the checksum byte, so they
// sum to dataLen + 1. wait is the acknowledgement wait in seconds, as the trace's "wait 1s" and
// "wait 4s" show.
struct Pacing {
    // gtest names each row by its dataLen.
    friend void PrintTo(const Pacing& c, std::ostream* os) { *os << c.dataLen; }
    std::int32_t dataLen;
    Values chunks;
    Values sleeps;  // every pause, in order, up to the acknowledgement wait
    std::int64_t wait;
};

class WritePacing : public FakeTest, public ::testing::WithParamInterface<Pacing> {};

TEST_P(WritePacing, SendsChunksWithTheirPausesThenAwaitsTheAck) {
    const Pacing& c = GetParam();
    const auto n = static_cast<std::size_t>(c.dataLen);
    Guarded cmd(hex("01 B0 00 00 CC"));
    // The data buffer holds dataLen bytes counting up from 9, then a CC placeholder where the call
    // writes the checksum.
    Guarded data(cat(counting(n, 9), {0xCC}));
    // The device answers with the two-byte acknowledgement 02 4F.
    fake::arrive(hex("02 4F"));

    EXPECT_EQ(IPSendData(4, cmd.data(), c.dataLen, data.data(), "198.51.100.4"), 0);
    // The 5 is the four command bytes plus their checksum. The data chunks follow.
    EXPECT_EQ(fake::sendSizes(), cat(Values{5}, c.chunks));
    EXPECT_EQ(fake::values(fake::Op::sleep), c.sleeps);
    EXPECT_EQ(fake::values(fake::Op::waitReadable), Values{c.wait});
    EXPECT_EQ(fake::values(fake::Op::receive), Values{2});

    // The call writes the checksum into the caller's data buffer, so the buffer ends up equal to
    // the block that went on the wire after the command.
    const Bytes block = withSum(counting(n, 9));
    EXPECT_EQ(data.contents(), block);
    EXPECT_EQ(fake::wire, cat(hex("01 B0 00 00 B1"), block));
    EXPECT_TRUE(cmd.guardsIntact());
    EXPECT_TRUE(data.guardsIntact());
    // Every startup is matched by a cleanup, and the socket is closed exactly once.
    EXPECT_EQ(fake::startupReferences(), 0);
    EXPECT_EQ(fake::closesOf(100), 1);
}

// Worked rows: 1 to 18 bytes go in one chunk with only the 10 ms pause and a 1 s wait. From 19
// bytes a 1000 ms pause precedes a 4 s wait. A 21-byte chunk adds 321 ms, while a 20-byte one adds
// nothing. 2500 bytes plus checksum go as 1000, 1000, 501 with pauses 1300, 1300, 801. 16256 bytes
// go as sixteen 1000s and 257.
INSTANTIATE_TEST_SUITE_P(
    Blocks, WritePacing,
    ::testing::Values(Pacing{1, {2}, {10}, 1}, Pacing{18, {19}, {10}, 1},
                      Pacing{19, {20}, {10, 1000}, 4}, Pacing{20, {21}, {10, 321, 1000}, 4},
                      Pacing{999, {1000}, {10, 1300, 1000}, 4},
                      Pacing{1000, {1000, 1}, {10, 1300, 301, 1000}, 4},
                      Pacing{2500, {1000, 1000, 501}, {10, 1300, 1300, 801, 1000}, 4},
                      Pacing{16256, cat(repeat(16, 1000), {257}),
                             cat(cat(Values{10}, repeat(16, 1300)), {557, 1000}), 4}));

// A four-byte command with code B0 and four data bytes. Each buffer is followed by a CC
// placeholder that the call overwrites with its checksum.
class WriteTransaction : public FakeTest {
protected:
    Guarded cmd{hex("01 B0 00 00 CC")};
    Guarded data{hex("10 20 30 40 CC")};
    // The defaults are the fixture's own lengths. Tests pass other lengths to reach the edge
    // cases.
    std::int32_t write(std::int32_t cmdLen = 4, std::int32_t dataLen = 4) {
        return IPSendData(cmdLen, cmd.data(), dataLen, data.data(), "198.51.100.4");
    }
    void expectBuffersIntact() {
        EXPECT_TRUE(cmd.guardsIntact());
        EXPECT_TRUE(data.guardsIntact());
    }
};

TEST_F(WriteTransaction, ShortBlockRunsInOrder) {
    fake::arrive(hex("02 4F"));
    EXPECT_EQ(write(), 0);
    EXPECT_EQ(fake::trace(), around({"send 5", "sleep 10", "send 5", "wait 1s", "recv 2"}));
    EXPECT_EQ(cmd.contents(), hex("01 B0 00 00 B1"));
    // A0 is the byte sum 10+20+30+40 written over the placeholder. Likewise B1 is 01+B0 in the
    // command.
    EXPECT_EQ(data.contents(), hex("10 20 30 40 A0"));
    expectBuffersIntact();
}

TEST_F(WriteTransaction, LongBlockPausesBeforeTheLongerWait) {
    // Twenty data bytes go as one 21-byte chunk, followed by a 321 ms pause. Then 1000 ms passes
    // before the longer 4 s wait.
    Guarded block(cat(counting(20, 1), {0xCC}));
    fake::arrive(hex("02 4F"));
    EXPECT_EQ(IPSendData(4, cmd.data(), 20, block.data(), "198.51.100.4"), 0);
    EXPECT_EQ(fake::trace(), around({"send 5", "sleep 10", "send 21", "sleep 321", "sleep 1000",
                                     "wait 4s", "recv 2"}));
}

// One device answer: what arrives, the code IPSendData must give, whether a receive happens, and
// which bytes stay unread.
struct AckCase {
    friend void PrintTo(const AckCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    std::vector<fake::Arrival> device;
    std::int32_t result;
    bool read;
    const char* unread;
};

class WriteAck : public WriteTransaction, public ::testing::WithParamInterface<AckCase> {};

TEST_P(WriteAck, MapsEveryAnswerToItsCode) {
    for (const fake::Arrival& a : GetParam().device) fake::script.device.push_back(a);
    EXPECT_EQ(write(), GetParam().result);
    // When nothing arrives, the 1 s wait ends with no receive at all.
    const Trace middle = GetParam().read ? Trace{"send 5", "sleep 10", "send 5", "wait 1s", "recv 2"}
                                         : Trace{"send 5", "sleep 10", "send 5", "wait 1s"};
    EXPECT_EQ(fake::trace(), around(middle));
    EXPECT_EQ(fake::unread(), hex(GetParam().unread));
    EXPECT_EQ(cmd.contents(), hex("01 B0 00 00 B1"));
    EXPECT_EQ(data.contents(), hex("10 20 30 40 A0"));
    expectBuffersIntact();
}

// Only exactly 02 4F gives 0; a trailing byte stays unread, so exactly two bytes are taken.
// Swapped or wrong bytes give 4. An acknowledgement split over two arrivals gives 3 and leaves 4F
// unread. A closed connection gives 1, a read error 2, and silence 3.
INSTANTIATE_TEST_SUITE_P(
    Answers, WriteAck,
    ::testing::Values(AckCase{"Ack", {piece("02 4F")}, 0, true, ""},
                      AckCase{"AckAndMore", {piece("02 4F 77")}, 0, true, "77"},
                      AckCase{"Swapped", {piece("4F 02")}, 4, true, ""},
                      AckCase{"WrongSecond", {piece("02 4E")}, 4, true, ""},
                      AckCase{"SplitAck", {piece("02"), piece("4F")}, 3, true, "4F"},
                      AckCase{"Closed", {{fake::Arrival::closed, {}}}, 1, true, ""},
                      AckCase{"ReadError", {{fake::Arrival::error, {}}}, 2, true, ""},
                      AckCase{"Silence", {}, 3, false, ""}),
    [](const auto& p) { return std::string(p.param.name); });

// With B5 or B6 the chunks and their pauses match B0's. However, the final 1000 ms pause and the
// wait are dropped, and the queued acknowledgement is never read.
TEST_F(WriteTransaction, CodesB5AndB6SkipTheAckButNotThePacing) {
    for (const std::uint8_t code : {std::uint8_t{0xB5}, std::uint8_t{0xB6}}) {
        fake::reset();
        Guarded command(Bytes{0x01, code, 0x00, 0x00, 0xCC});
        Guarded block(cat(counting(2500, 1), {0xCC}));
        fake::arrive(hex("02 4F"));
        EXPECT_EQ(IPSendData(4, command.data(), 2500, block.data(), "198.51.100.4"), 0);
        EXPECT_EQ(fake::sendSizes(), (Values{5, 1000, 1000, 501}));
        EXPECT_EQ(fake::values(fake::Op::sleep), (Values{10, 1300, 1300, 801}));
        EXPECT_TRUE(fake::values(fake::Op::waitReadable).empty());
        EXPECT_EQ(fake::unread(), hex("02 4F"));
        EXPECT_EQ(fake::closesOf(100), 1);
    }
}

// The third data send accepts 999 of its 1000 bytes. The call returns 2 with no pause after it and
// no acknowledgement wait, even for B0, and the last 501 bytes are never sent.
TEST_F(WriteTransaction, AChunkNotTakenWholeEndsTheBlock) {
    for (const std::uint8_t code : {std::uint8_t{0xB0}, std::uint8_t{0xB5}}) {
        fake::reset();
        fake::script.send = {5, 1000, 999};
        Guarded command(Bytes{0x01, code, 0x00, 0x00, 0xCC});
        Guarded block(cat(counting(2500, 1), {0xCC}));
        fake::arrive(hex("02 4F"));
        EXPECT_EQ(IPSendData(4, command.data(), 2500, block.data(), "198.51.100.4"), 2);
        EXPECT_EQ(fake::trace(), around({"send 5", "sleep 10", "send 1000", "sleep 1300", "send 1000"}));
        EXPECT_EQ(fake::unread(), hex("02 4F"));
    }
}

// A command send returning -1, 0 or 4 of its 5 bytes gives 2. The command checksum is already
// written by then, but the data buffer keeps its placeholder and nothing more is sent.
TEST_F(WriteTransaction, CommandNotSentWholeLeavesTheDataAlone) {
    for (const std::int32_t accepted : {-1, 0, 4}) {
        fake::reset();
        fake::script.send = {accepted};
        EXPECT_EQ(write(), 2);
        EXPECT_EQ(fake::trace(), around({"send 5"}));
        EXPECT_EQ(cmd.contents(), hex("01 B0 00 00 B1"));
        EXPECT_EQ(data.contents(), hex("10 20 30 40 CC"));
    }
    expectBuffersIntact();
}

// With no data the call returns 0 right after the command. There is no pause or wait, no data
// checksum is written, and the acknowledgement stays unread.
TEST_F(WriteTransaction, DataLenZeroEndsAfterTheCommand) {
    fake::arrive(hex("02 4F"));
    EXPECT_EQ(write(4, 0), 0);
    EXPECT_EQ(fake::trace(), around({"send 5"}));
    EXPECT_EQ(data.contents(), hex("10 20 30 40 CC"));
    EXPECT_EQ(fake::unread(), hex("02 4F"));
}

// An immediate connect failure, or a pending connect whose wait fails, gives 1 without a retry,
// although the script's second connect would succeed. Neither checksum is written, so checksums
// come only after connecting.
TEST_F(WriteTransaction, MakesOneConnectionAttempt) {
    for (const ConnectStart start : {ConnectStart::failed, ConnectStart::pending}) {
        fake::reset();
        fake::script.connect = {start, ConnectStart::connected};
        fake::script.waitConnected = {false};
        EXPECT_EQ(write(), 1);
        EXPECT_EQ(fake::values(fake::Op::startup).size(), 1u);
        EXPECT_TRUE(fake::sends.empty());
        EXPECT_EQ(fake::startupReferences(), 0);
        EXPECT_EQ(fake::openSockets(), 0);
    }
    EXPECT_EQ(cmd.contents(), hex("01 B0 00 00 CC"));
    EXPECT_EQ(data.contents(), hex("10 20 30 40 CC"));
}

TEST_F(WriteTransaction, OneByteCommandTakesItsChecksumAsTheCode) {
    // The checksum of B5 alone is B5: no ack is awaited.
    Guarded command(hex("B5 01"));
    fake::arrive(hex("02 4F"));
    EXPECT_EQ(IPSendData(1, command.data(), 4, data.data(), "198.51.100.4"), 0);
    EXPECT_EQ(command.contents(), hex("B5 B5"));
    EXPECT_TRUE(fake::values(fake::Op::waitReadable).empty());

    // B5 in byte 1 is overwritten by the checksum 10: the ack is awaited.
    fake::reset();
    Guarded other(hex("10 B5"));
    fake::arrive(hex("02 4F"));
    EXPECT_EQ(IPSendData(1, other.data(), 4, data.data(), "198.51.100.4"), 0);
    EXPECT_EQ(other.contents(), hex("10 10"));
    EXPECT_EQ(fake::values(fake::Op::receive), Values{2});
}

// Negative lengths and lengths at either end of the int32 range give 2 before startup. No event is
// recorded and neither buffer changes.
TEST_F(WriteTransaction, UnusableLengthsGiveTwoAndTouchNothing) {
    const std::pair<std::int32_t, std::int32_t> table[] = {
        {-1, 4}, {4, -1}, {INT32_MIN, 4}, {4, INT32_MIN}, {INT32_MAX, 4}, {4, INT32_MAX}};
    for (const auto& [cmdLen, dataLen] : table) EXPECT_EQ(write(cmdLen, dataLen), 2);
    EXPECT_TRUE(fake::events.empty());
    EXPECT_EQ(cmd.contents(), hex("01 B0 00 00 CC"));
    EXPECT_EQ(data.contents(), hex("10 20 30 40 CC"));
    expectBuffersIntact();
}

}  // namespace
