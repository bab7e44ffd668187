// IPsendBlack: header, list block paced out, one look for the acknowledgement.
#include "morlune.h"
#include "morlune_kit/lists.h"
#include "unit.h"

namespace {

using fake::ConnectStart;

// Platform calls that each connected IPsendBlack run makes before any list traffic. Socket 100 is
// the first handle the fake hands out, and the connect names the address that sendBlack passes.
const Trace opened = {"startup", "socket 100", "nonblocking 100", "connect 203.0.113.9:8000"};
// The close of that socket and the cleanup that balances the startup. Every run here that connects
// ends with these two.
const Trace closed = {"close 100", "cleanup"};
// The full expected trace of one connected run: the open, then the given middle, then the close.
Trace around(const Trace& middle) { return cat(cat(opened, middle), closed); }

fake::Arrival piece(const char* bytes) { return {fake::Arrival::bytes, hex(bytes)}; }

// Entries, and the block a device should receive, from the device-side kit:
// written apart from the library's encoder, so that a fault there shows here.
using morlune::kit::listBlock;
using morlune::kit::listEntries;

// Each entry is three bytes, so the count passed is the byte size divided by 3. A size that is not
// a multiple of 3 drops its trailing bytes.
std::int32_t sendBlack(std::int32_t deviceNo, const Bytes& entries) {
    return IPsendBlack(deviceNo, static_cast<std::int32_t>(entries.size() / 3), entries.data(),
                       "203.0.113.9");
}

class BlackList : public FakeTest {};

TEST_F(BlackList, SingleEntryRunsInOrder) {
    // FF 12 34 is entry number 0x11234, because only bit 0 of the first byte counts. A single
    // entry goes out in the 8-byte single form.
    const Bytes entries = hex("FF 12 34");
    fake::arrive(hex("02 4F"));
    EXPECT_EQ(sendBlack(1, entries), 0);
    // The order is: 5-byte header, a 10 ms pause, the block, then one 1-second wait and one 2-byte
    // read for the acknowledgement.
    EXPECT_EQ(fake::trace(), around({"send 5", "sleep 10", "send 8", "wait 1s", "recv 2"}));
    // The header checksum A6 is 01 + A5. The block is the single form for 0x11234.
    EXPECT_EQ(hex(fake::wire), "01 A5 00 00 A6 00 00 01 00 44 46 08 93");
    // The caller's entries are read, never written.
    EXPECT_EQ(entries, hex("FF 12 34"));
}

// The fifth header byte is the sum of the first four mod 256. For 91 (5B), 5B + A5 = 0x100 keeps
// 00. For -1 the low byte is FF, giving A4. For 256 the low byte is 00. 261 is 0x105, so its low
// byte is 05 and the sum is AA.
TEST_F(BlackList, HeaderTakesTheLowByteOfTheDeviceNumber) {
    const std::pair<std::int32_t, const char*> table[] = {
        {1, "01 A5 00 00 A6"}, {91, "5B A5 00 00 00"}, {256, "00 A5 00 00 A5"},
        {-1, "FF A5 00 00 A4"}, {261, "05 A5 00 00 AA"}};
    for (const auto& [deviceNo, header] : table) {
        // Reset for each row, so that the first recorded send is this row's header.
        fake::reset();
        fake::arrive(hex("02 4F"));
        EXPECT_EQ(sendBlack(deviceNo, listEntries({1, 2})), 0);
        EXPECT_EQ(hex(fake::sends.at(0)), header) << deviceNo;
    }
}

// One list and the pacing it should get: the size of each send after the 5-byte header, and each
// sleep in milliseconds.
struct Pacing {
    friend void PrintTo(const Pacing& c, std::ostream* os) { *os << c.numbers.size() << " up to " << c.numbers.back(); }
    std::vector<std::uint32_t> numbers;
    Values chunks;
    Values sleeps;
};

class BlackListPacing : public FakeTest, public ::testing::WithParamInterface<Pacing> {};

// Device 7 gives header checksum AC (07 + A5). The block bytes are compared with the kit's own
// encoding of the same numbers, so the encoder and the pacing are checked together.
TEST_P(BlackListPacing, SendsTheEncodedBlockInChunksWithTheirPauses) {
    const Pacing& c = GetParam();
    const Bytes entries = listEntries(c.numbers);
    fake::arrive(hex("02 4F"));
    EXPECT_EQ(sendBlack(7, entries), 0);
    EXPECT_EQ(fake::sendSizes(), cat(Values{5}, c.chunks));
    EXPECT_EQ(fake::values(fake::Op::sleep), c.sleeps);
    EXPECT_EQ(fake::values(fake::Op::waitReadable), Values{1});
    EXPECT_EQ(hex(fake::wire), hex(cat(hex("07 A5 00 00 AC"), listBlock(c.numbers))));
    EXPECT_EQ(entries, listEntries(c.numbers));
}


// {1, 104} needs 13 bitmap bytes: 6 + 13 + checksum = 20 bytes, too short for a pause. {1, 105}
// needs 14, giving 21 bytes and a 21 + 300 = 321 ms pause. Chunks hold at most 1000 bytes, so {1,
// 7952} (1001 bytes) goes out as 1000 then 1. {1, 131071} matches {1, 130000} because the bitmap
// stops at 130000: 16257 bytes, sent as sixteen chunks of 1000 and one of 257.
INSTANTIATE_TEST_SUITE_P(
    Lists, BlackListPacing,
    ::testing::Values(Pacing{{5}, {8}, {10}}, Pacing{{130000}, {8}, {10}},
                      Pacing{{4, 0}, {7}, {10}}, Pacing{{1, 104}, {20}, {10}},
                      Pacing{{1, 105}, {21}, {10, 321}}, Pacing{{1, 7944}, {1000}, {10, 1300}},
                      Pacing{{1, 7952}, {1000, 1}, {10, 1300, 301}},
                      Pacing{{1, 130000}, cat(repeat(16, 1000), {257}),
                             cat(cat(Values{10}, repeat(16, 1300)), {557})},
                      Pacing{{1, 131071}, cat(repeat(16, 1000), {257}),
                             cat(cat(Values{10}, repeat(16, 1300)), {557})}));

TEST_F(BlackList, LargestListPausesFor21367Ms) {
    fake::arrive(hex("02 4F"));
    EXPECT_EQ(sendBlack(7, listEntries({1, 130000})), 0);
    std::int64_t total = 0;
    for (const std::int64_t ms : fake::values(fake::Op::sleep)) total += ms;
    // The total is 10 after the header, sixteen pauses of 1300 ms, and 557 after the final
    // 257-byte chunk: 10 + 20800 + 557.
    EXPECT_EQ(total, 21367);
}

// A scripted device answer and the result IPsendBlack must give for it.
struct AckCase {
    friend void PrintTo(const AckCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    std::vector<fake::Arrival> device;
    std::int32_t result;
};

class BlackListAck : public FakeTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(BlackListAck, IsOnlyTheTwoBytes024FInOneRead) {
    // Arrivals are queued in order; each is what one read can see.
    for (const fake::Arrival& a : GetParam().device) fake::script.device.push_back(a);
    EXPECT_EQ(sendBlack(1, listEntries({1, 2})), GetParam().result);
    // The header and the 8-byte block go out whatever the answer. There is at most one receive and
    // one 1-second wait, so an acknowledgement split across reads cannot pass.
    EXPECT_EQ(fake::sendSizes(), (Values{5, 8}));
    EXPECT_LE(fake::values(fake::Op::receive).size(), 1u);
    EXPECT_EQ(fake::values(fake::Op::waitReadable), Values{1});
    // On every path socket 100 is closed exactly once and the startups are balanced.
    EXPECT_EQ(fake::closesOf(100), 1);
    EXPECT_EQ(fake::startupReferences(), 0);
}

// Only 02 4F at the start of one read gives 0. Bytes past those two are ignored (AckAndMore),
// while the same two bytes split over two reads (OneByte) give 1 because no second read is made.
INSTANTIATE_TEST_SUITE_P(
    Answers, BlackListAck,
    ::testing::Values(AckCase{"Ack", {piece("02 4F")}, 0}, AckCase{"AckAndMore", {piece("02 4F 02")}, 0},
                      AckCase{"Silence", {}, 1}, AckCase{"Closed", {{fake::Arrival::closed, {}}}, 1},
                      AckCase{"ReadError", {{fake::Arrival::error, {}}}, 1},
                      AckCase{"OneByte", {piece("02"), piece("4F")}, 1},
                      AckCase{"Swapped", {piece("4F 02")}, 1}, AckCase{"WrongSecond", {piece("02 4E")}, 1},
                      AckCase{"Nak", {piece("15 15")}, 1}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(BlackList, TriesTwiceToConnect) {
    // Two refused connects give 1 after two startups, with nothing sent and nothing left held.
    fake::script.connect = {ConnectStart::failed, ConnectStart::failed};
    EXPECT_EQ(sendBlack(1, listEntries({5})), 1);
    EXPECT_EQ(fake::values(fake::Op::startup).size(), 2u);
    EXPECT_TRUE(fake::sends.empty());
    EXPECT_EQ(fake::startupReferences(), 0);
    EXPECT_EQ(fake::openSockets(), 0);

    fake::reset();
    // The first attempt stays pending and its one wait fails, so it is closed. The second connects
    // at once on the next handle, 101, which carries the list.
    fake::script.connect = {ConnectStart::pending, ConnectStart::connected};
    fake::script.waitConnected = {false};
    fake::arrive(hex("02 4F"));
    EXPECT_EQ(sendBlack(1, listEntries({5})), 0);
    EXPECT_EQ(fake::sendSocket(), 101);
    EXPECT_EQ(fake::closesOf(100), 1);  // the failed attempt's own close
    EXPECT_EQ(fake::closesOf(101), 1);
    EXPECT_EQ(fake::startupReferences(), 0);
}

TEST_F(BlackList, NoEntriesGivesSixAfterOpeningAndClosing) {
    // A count of zero or below gives 6 and sends nothing; entries is null here and is not read.
    for (const std::int32_t count : {0, -1, INT32_MIN}) {
        fake::reset();
        fake::arrive(hex("02 4F"));
        EXPECT_EQ(IPsendBlack(1, count, nullptr, "203.0.113.9"), 6) << count;
        EXPECT_EQ(fake::trace(), around({}));
    }
    // The count is looked at only once connected.
    fake::reset();
    // A connect failure takes precedence over a bad count: the result is 1, not 6.
    fake::script.connect = {ConnectStart::failed, ConnectStart::failed};
    EXPECT_EQ(IPsendBlack(1, 0, nullptr, "203.0.113.9"), 1);
}

TEST_F(BlackList, SendFailuresGiveTwo) {
    // The header send moves only 4 of 5 bytes, so the result is 2 and nothing more is sent.
    fake::script.send = {4};
    fake::arrive(hex("02 4F"));
    EXPECT_EQ(sendBlack(1, listEntries({5})), 2);
    EXPECT_EQ(fake::trace(), around({"send 5"}));

    fake::reset();
    // {1, 2500, 7952} makes a 1001-byte block. The header, the first 1000-byte chunk and its 1300
    // ms pause go through; then the 1-byte chunk fails, and no pause follows the failure.
    fake::script.send = {5, 1000, -1};
    fake::arrive(hex("02 4F"));
    EXPECT_EQ(sendBlack(1, listEntries({1, 2500, 7952})), 2);
    EXPECT_EQ(fake::trace(), around({"send 5", "sleep 10", "send 1000", "sleep 1300", "send 1"}));
    // No acknowledgement read follows a send failure, so the device's 02 4F stays queued.
    EXPECT_EQ(fake::unread(), hex("02 4F"));
}

}  // namespace
