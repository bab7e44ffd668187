// IPGetData: connect (twice if need be), command out, reply in, verified,
// acknowledged, closed.
#include "morlune.h"
#include "unit.h"

namespace {

using fake::ConnectStart;

// The open part of every connected IPGetData run at the test address.
const Trace opened = {"startup", "socket 100", "nonblocking 100", "connect 192.0.2.7:8000"};
const Trace closed = {"close 100", "cleanup"};

// The full trace of one connected run: open, the given middle, close.
Trace around(const Trace& middle) { return cat(cat(opened, middle), closed); }


// The command buffer holds its 4 bytes plus a CC slot for the checksum. The reply buffer holds
// replyLen + 1 bytes of CC. The answer carries sum 0E, since AA + BB + CC + DD = 0x30E.
class ReadTransaction : public FakeTest {
protected:
    Guarded cmd{hex("01 F0 20 30 CC")};
    Guarded reply{5, 0xCC};
    const Bytes answer = withSum(hex("AA BB CC DD"));

    // The defaults give a 4-byte command and a 4-byte reply, each buffer one byte longer for its
    // checksum.
    std::int32_t read(std::int32_t cmdLen = 4, std::int32_t replyLen = 4) {
        return IPGetData(cmdLen, cmd.data(), replyLen, reply.data(), "192.0.2.7");
    }
    void expectBuffersIntact() {
        EXPECT_TRUE(cmd.guardsIntact());
        EXPECT_TRUE(reply.guardsIntact());
    }
};

// The checksum 41 is written into the caller's command buffer and sent with it. Code F0 waits 3 s,
// and the read asks for replyLen + 1 = 5. The 02 4F acknowledgement and a 100 ms sleep come before
// the close.
TEST_F(ReadTransaction, CompletesTheCommandVerifiesAndAcknowledgesTheReply) {
    fake::arrive(answer);
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(fake::trace(), around({"send 5", "wait 3s", "recv 5", "send 2", "sleep 100"}));
    EXPECT_EQ(cmd.contents(), hex("01 F0 20 30 41"));
    EXPECT_EQ(reply.contents(), answer);
    EXPECT_EQ(fake::wire, hex("01 F0 20 30 41 02 4F"));
    expectBuffersIntact();
}

// The connect script, the expected result, and how many startups (one per attempt) should be seen.
struct Attempts {
    friend void PrintTo(const Attempts& c, std::ostream* os) { *os << c.name; }
    const char* name;
    std::deque<bool> startup;
    std::deque<ConnectStart> connect;
    std::deque<bool> waitConnected;
    std::int32_t result;
    int startups;
};

class ReadOpen : public ReadTransaction, public ::testing::WithParamInterface<Attempts> {};

TEST_P(ReadOpen, TriesTwiceAndClosesWhatItOpened) {
    const Attempts& c = GetParam();
    fake::script.startup = c.startup;
    fake::script.connect = c.connect;
    fake::script.waitConnected = c.waitConnected;
    fake::arrive(answer);
    EXPECT_EQ(read(), c.result);
    EXPECT_EQ(fake::values(fake::Op::startup).size(), static_cast<std::size_t>(c.startups));
    EXPECT_EQ(fake::startupReferences(), 0);
    EXPECT_EQ(fake::openSockets(), 0);
    // Result 1 means neither attempt connected. Nothing is sent and even the command checksum
    // stays unwritten, so the command is completed only after a connection.
    if (c.result == 1) {
        EXPECT_TRUE(fake::sends.empty());
        EXPECT_EQ(cmd.contents(), hex("01 F0 20 30 CC"));
        EXPECT_EQ(reply.contents(), Bytes(5, 0xCC));
    } else {
        EXPECT_EQ(reply.contents(), answer);
        // The socket that carried the exchange is closed once, at the very end.
        const fake::Handle used = fake::sendSocket();
        EXPECT_EQ(fake::closesOf(used), 1);
        const Trace all = fake::trace();
        // The last three events are the acknowledgement's 100 ms sleep, the close of that socket,
        // and the cleanup.
        EXPECT_EQ(Trace(all.end() - 3, all.end()),
                  (Trace{"sleep 100", "close " + std::to_string(used), "cleanup"}));
    }
    expectBuffersIntact();
}

// Any first-attempt failure leads to a second attempt: a refusal, a wait that runs out, or a
// failed startup. Two failures give 1. A first attempt that connects within its wait needs no
// second startup.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadOpen,
    ::testing::Values(
        Attempts{"BothRefused", {}, {ConnectStart::failed, ConnectStart::failed}, {}, 1, 2},
        Attempts{"BothSilent", {}, {ConnectStart::pending, ConnectStart::pending}, {false, false}, 1, 2},
        Attempts{"NoSocketLibrary", {false, false}, {}, {}, 1, 2},
        Attempts{"SecondConnects", {}, {ConnectStart::failed, ConnectStart::connected}, {}, 0, 2},
        Attempts{"SecondStarts", {false, true}, {}, {}, 0, 2},
        Attempts{"FirstWithinTheWait", {}, {ConnectStart::pending}, {true}, 0, 1}),
    [](const auto& p) { return std::string(p.param.name); });

struct WaitCase {
    friend void PrintTo(const WaitCase& c, std::ostream* os) { *os << int{c.code} << "/" << c.replyLen; }
    std::uint8_t code;
    std::int32_t replyLen;
    std::int64_t seconds;
};

class ReadWait : public FakeTest, public ::testing::WithParamInterface<WaitCase> {};

// Every wait in the read uses the same length, taken from command byte 1 and replyLen. Byte 4 of
// the command buffer is left for the checksum.
TEST_P(ReadWait, ComesFromTheCommandCodeAndReplyLength) {
    const WaitCase& c = GetParam();
    Guarded cmd(Bytes{0x01, c.code, 0x00, 0x00, 0x00});
    const auto n = static_cast<std::size_t>(c.replyLen);
    Guarded reply(n + 1, 0xCC);
    const Bytes answer = withSum(counting(n, 7));
    fake::arrive(answer);
    EXPECT_EQ(IPGetData(4, cmd.data(), c.replyLen, reply.data(), "192.0.2.7"), 0);
    const Values waits = fake::values(fake::Op::waitReadable);
    EXPECT_EQ(waits, Values(waits.size(), c.seconds));
    EXPECT_FALSE(waits.empty());
    EXPECT_EQ(reply.contents(), answer);
    EXPECT_TRUE(reply.guardsIntact());
}

// Code 0x10 follows max(3, replyLen / 900 + 2): 1800 gives 4 and 2700 gives 5. Code A0 with 4000
// gives 6. A1, C1 and D1 give 1 at any length, while D0 gives 3.
INSTANTIATE_TEST_SUITE_P(Codes, ReadWait,
                         ::testing::Values(WaitCase{0x10, 1, 3}, WaitCase{0x10, 899, 3},
                                           WaitCase{0x10, 900, 3}, WaitCase{0x10, 1799, 3},
                                           WaitCase{0x10, 1800, 4}, WaitCase{0x10, 2700, 5},
                                           WaitCase{0xA0, 4000, 6}, WaitCase{0xA1, 4000, 1},
                                           WaitCase{0xC1, 4000, 1}, WaitCase{0xD1, 1, 1},
                                           WaitCase{0xD0, 1, 3}));

// Each receive asks for whatever is still missing of replyLen + 1, capped at 1000. For 2500
// arriving as 300 then 2201: the first ask of 1000 gets 300, the next two asks are capped at 1000,
// and the last is 201. For 4 arriving as 1, 1, 3, the asks are 5, 4, 3.
TEST_F(ReadTransaction, ReadsAtMost1000BytesAndOnlyWhatIsMissing) {
    const struct {
        std::int32_t replyLen;
        std::vector<std::size_t> pieces;  // how the reply arrives
        Values asks;
    } table[] = {
        {2500, {2501}, {1000, 1000, 501}},
        {2500, {300, 2201}, {1000, 1000, 1000, 201}},
        {999, {1000}, {1000}},
        {1000, {1001}, {1000, 1}},
        {4, {1, 1, 3}, {5, 4, 3}},
    };
    for (const auto& row : table) {
        fake::reset();
        const auto n = static_cast<std::size_t>(row.replyLen);
        const Bytes whole = withSum(counting(n, 3));
        std::size_t at = 0;
        // Each piece is queued as its own arrival; the asks above show that a receive takes from
        // only one of them.
        for (const std::size_t size : row.pieces) {
            fake::arrive(Bytes(whole.begin() + static_cast<std::ptrdiff_t>(at),
                               whole.begin() + static_cast<std::ptrdiff_t>(at + size)));
            at += size;
        }
        Guarded cmd2(hex("01 10 00 00 00"));
        Guarded buf(n + 1, 0xCC);
        EXPECT_EQ(IPGetData(4, cmd2.data(), row.replyLen, buf.data(), "192.0.2.7"), 0);
        EXPECT_EQ(fake::values(fake::Op::receive), row.asks) << row.replyLen;
        EXPECT_EQ(buf.contents(), whole);
        EXPECT_TRUE(buf.guardsIntact());
    }
}

// Scripted send results and device arrivals, the expected result, what the reply buffer holds
// afterwards, and the trace between open and close.
struct Outcome {
    friend void PrintTo(const Outcome& c, std::ostream* os) { *os << c.name; }
    const char* name;
    std::deque<std::int32_t> send;
    std::vector<fake::Arrival> device;
    std::int32_t result;
    const char* reply;  // what the host's reply buffer holds afterwards
    Trace middle;       // between the open and the close
};

class ReadOutcome : public ReadTransaction, public ::testing::WithParamInterface<Outcome> {};

TEST_P(ReadOutcome, LeavesTheBuffersAsTheResultSays) {
    const Outcome& c = GetParam();
    fake::script.send = c.send;
    for (const fake::Arrival& a : c.device) fake::script.device.push_back(a);
    EXPECT_EQ(read(), c.result);
    EXPECT_EQ(fake::trace(), around(c.middle));
    // The command is completed with checksum 41 in every outcome, even when its send fails.
    EXPECT_EQ(cmd.contents(), hex("01 F0 20 30 41"));
    EXPECT_EQ(reply.contents(), hex(c.reply));
    expectBuffersIntact();
}

fake::Arrival piece(const char* bytes) { return {fake::Arrival::bytes, hex(bytes)}; }
const fake::Arrival peerClosed{fake::Arrival::closed, {}};
const fake::Arrival readFails{fake::Arrival::error, {}};
const fake::Arrival quiet{fake::Arrival::silence, {}};

// Result 2 covers a short or failed command send, and nothing usable in the first wait or read;
// the reply buffer stays untouched. Result 3 means some reply bytes came but not the rest, and
// those bytes are kept. Result 4 is a wrong checksum, with the reply left as received. A failed
// acknowledgement send still gives 0. No failing case sends the acknowledgement or sleeps.
INSTANTIATE_TEST_SUITE_P(
    Results, ReadOutcome,
    ::testing::Values(
        Outcome{"Complete", {}, {piece("AA BB CC DD 0E")}, 0, "AA BB CC DD 0E",
                {"send 5", "wait 3s", "recv 5", "send 2", "sleep 100"}},
        Outcome{"AckSendFails", {5, -1}, {piece("AA BB CC DD 0E")}, 0, "AA BB CC DD 0E",
                {"send 5", "wait 3s", "recv 5", "send 2", "sleep 100"}},
        Outcome{"CommandShort", {4}, {piece("AA BB CC DD 0E")}, 2, "CC CC CC CC CC", {"send 5"}},
        Outcome{"CommandFails", {-1}, {piece("AA BB CC DD 0E")}, 2, "CC CC CC CC CC", {"send 5"}},
        Outcome{"Silence", {}, {}, 2, "CC CC CC CC CC", {"send 5", "wait 3s"}},
        Outcome{"ClosedAtOnce", {}, {peerClosed}, 2, "CC CC CC CC CC", {"send 5", "wait 3s", "recv 5"}},
        Outcome{"ReadFailsAtOnce", {}, {readFails}, 2, "CC CC CC CC CC", {"send 5", "wait 3s", "recv 5"}},
        Outcome{"TwoThenSilence", {}, {piece("AA BB"), quiet}, 3, "AA BB CC CC CC",
                {"send 5", "wait 3s", "recv 5", "wait 3s"}},
        Outcome{"FourThenClosed", {}, {piece("AA BB"), piece("CC DD"), peerClosed}, 3, "AA BB CC DD CC",
                {"send 5", "wait 3s", "recv 5", "wait 3s", "recv 3", "wait 3s", "recv 1"}},
        Outcome{"OneThenReadFails", {}, {piece("AA"), readFails}, 3, "AA CC CC CC CC",
                {"send 5", "wait 3s", "recv 5", "wait 3s", "recv 4"}},
        Outcome{"WrongChecksum", {}, {piece("AA BB CC DD 0F")}, 4, "AA BB CC DD 0F",
                {"send 5", "wait 3s", "recv 5"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ReadTransaction, LeavesSurplusUnread) {
    // Only replyLen + 1 bytes are asked for, so bytes past the checksum stay with the device.
    fake::arrive(cat(answer, hex("99 98 97")));
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(fake::values(fake::Op::receive), Values{5});
    EXPECT_EQ(fake::unread(), hex("99 98 97"));
    EXPECT_EQ(reply.contents(), answer);
    expectBuffersIntact();
}

TEST_F(ReadTransaction, ReplyLenZeroEndsAfterTheCommand) {
    fake::arrive(answer);
    Guarded none(1, 0xCC);
    // With replyLen 0 the run sends the command and closes. There is no wait, no read and no
    // acknowledgement, and the reply buffer is untouched.
    EXPECT_EQ(IPGetData(4, cmd.data(), 0, none.data(), "192.0.2.7"), 0);
    EXPECT_EQ(fake::trace(), around({"send 5"}));
    EXPECT_EQ(none.contents(), Bytes{0xCC});
    EXPECT_TRUE(none.guardsIntact());
    EXPECT_EQ(cmd.contents(), hex("01 F0 20 30 41"));
}

// The checksum goes to index cmdLen before the code is read from byte 1. With cmdLen 0, sum 00
// overwrites the caller's 77, one byte is sent, and A1 remains the code. With cmdLen 1, the sum of
// byte 0 lands in byte 1, so C1 or 10 becomes the code; 10 gives the 3-second wait.
TEST_F(ReadTransaction, ShortCommandsTakeTheirCodeFromByte1AfterTheChecksum) {
    const struct {
        const char* before;
        std::int32_t cmdLen;
        const char* after;
        const char* sent;
        std::int64_t wait;
    } table[] = {
        {"77 A1", 0, "00 A1", "00", 1},     // code is the caller's byte 1
        {"C1 55", 1, "C1 C1", "C1 C1", 1},  // checksum becomes the code
        {"10 A1", 1, "10 10", "10 10", 3},
        {"01 D1 00", 2, "01 D1 D2", "01 D1 D2", 1},
    };
    for (const auto& row : table) {
        fake::reset();
        // A one-byte reply and its checksum, both 5A, to match replyLen 1.
        fake::arrive(hex("5A 5A"));
        Guarded shortCmd(hex(row.before));
        Guarded one(2, 0xCC);
        EXPECT_EQ(IPGetData(row.cmdLen, shortCmd.data(), 1, one.data(), "192.0.2.7"), 0) << row.before;
        EXPECT_EQ(shortCmd.contents(), hex(row.after)) << row.before;
        EXPECT_TRUE(shortCmd.guardsIntact());
        EXPECT_EQ(fake::sends.front(), hex(row.sent)) << row.before;
        EXPECT_EQ(fake::values(fake::Op::waitReadable), Values{row.wait}) << row.before;
    }
}

// Any negative length, and INT32_MAX for either length, gives 2 before any platform call, leaving
// both buffers as they were.
TEST_F(ReadTransaction, UnusableLengthsGiveTwoAndTouchNothing) {
    const std::pair<std::int32_t, std::int32_t> table[] = {
        {-1, 4}, {4, -1}, {INT32_MIN, 4}, {4, INT32_MIN}, {INT32_MAX, 4}, {4, INT32_MAX}, {-1, -1}};
    for (const auto& [cmdLen, replyLen] : table) {
        EXPECT_EQ(read(cmdLen, replyLen), 2) << cmdLen << " " << replyLen;
    }
    EXPECT_TRUE(fake::events.empty());
    EXPECT_EQ(cmd.contents(), hex("01 F0 20 30 CC"));
    EXPECT_EQ(reply.contents(), Bytes(5, 0xCC));
    expectBuffersIntact();
}

}  // namespace
