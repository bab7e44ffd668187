// One-shot transactions over real TCP: each test's device listens on port
// 8000 of a loopback address of its own.
#include <mutex>
#include <thread>

#include "support.h"

namespace loopback {
namespace {

namespace step = morlune::sim::step;
using morlune::sim::Fault;
using morlune::sim::hex;
using morlune::sim::parseHex;
using morlune::sim::Reaction;
using morlune::sim::Scenario;
using morlune::sim::Script;
using morlune::sim::Transcript;
using morlune::sim::withSum;

// A command or data buffer as the host lays it out: the bytes, one spare
// byte for the checksum (5A until the library fills it), then guard bytes.
Guarded hostBuffer(const Bytes& bytes) {
    // The copy leaves only the spare last byte at 5A, so comparing the buffer with withSum(bytes)
    // afterwards shows whether the library wrote the checksum (the low byte of the sum, 11 for 01
    // 10 00 00), and a buffer still ending in 5A shows it did not.
    Guarded buffer(bytes.size() + 1, 0x5A);
    std::copy(bytes.begin(), bytes.end(), buffer.data());
    return buffer;
}

// Narrows a buffer size to the 32-bit signed length the library's calls take; every size used here
// fits.
std::int32_t length(const Bytes& bytes) { return static_cast<std::int32_t>(bytes.size()); }

// --- IPGetData ---------------------------------------------------------------

struct ReadCase {
    const char* name;
    const char* command;
    Script device;
    std::int32_t result;
    // Seven bytes because the six-byte reply that IPGetData is asked for arrives followed by its
    // checksum byte.
    const char* reply;  // the host's 7-byte reply buffer afterwards (it starts as zeros)
    const char* wire;   // all the device received
    // Upper bound on the call's duration in milliseconds, which keeps a case that should end early
    // from passing on a timeout.
    long long maxMs;
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class ReadOutcome : public ::testing::TestWithParam<ReadCase> {};

// Each case gets its own emulator, one scripted connection and fresh zeroed buffers, so
// transcript(0) is always this case's connection.
TEST_P(ReadOutcome, GivesItsResultReplyAndWireBytes) {
    const ReadCase& c = GetParam();
    Emulator emulator{frameLog()};
    emulator.addScript(c.device);
    const std::string address = listenDevice(emulator, Face::scripted);
    emulator.start();

    const Bytes command = parseHex(c.command);
    Guarded cmd = hostBuffer(command);
    Guarded reply(7, 0x00);
    const Stopwatch watch;
    // The reply length passed is 6 while the reply buffer holds 7: the byte after the reply is
    // where its checksum lands, and the guards catch any write past it.
    EXPECT_EQ(IPGetData(length(command), cmd.data(), 6, reply.data(), address.c_str()), c.result);
    EXPECT_LT(watch.ms(), c.maxMs);
    EXPECT_EQ(hex(reply.contents()), c.reply);
    EXPECT_TRUE(reply.guardsIntact());
    EXPECT_EQ(hex(cmd.contents()), hex(withSum(command)));  // checksum written in place
    EXPECT_TRUE(cmd.guardsIntact());

    // finished is checked before received so that the wire bytes compared are the complete record
    // of the connection, not a partial one.
    const Transcript t = emulator.transcript(0);
    EXPECT_TRUE(t.finished);
    EXPECT_EQ(hex(t.received), c.wire);
}

// Reply 10 20 30 40 50 60, whose checksum is 50.
const Bytes soundReply = parseHex("10 20 30 40 50 60 50");

// Only a reply with a matching checksum is followed on the wire by the host's 02 4F; a wrong
// checksum gives 4, a partial reply before a close gives 3, and no reply at all, whether by close,
// reset or silence, gives 2.
INSTANTIATE_TEST_SUITE_P(
    Loopback, ReadOutcome,
    ::testing::Values(
        ReadCase{"Sound", "01 10 00 00", {step::expect(5), step::send(soundReply)}, 0,
                 "10 20 30 40 50 60 50", "01 10 00 00 11 02 4F", 2000},
        ReadCase{"InPieces", "01 10 00 00",
                 {step::expect(5), step::sendPieces(soundReply, {1, 2, 3})}, 0,
                 "10 20 30 40 50 60 50", "01 10 00 00 11 02 4F", 2000},
        ReadCase{"SurplusIsNotRead", "01 10 00 00",
                 {step::expect(5), step::send(parseHex("10 20 30 40 50 60 50 99 98 97"))}, 0,
                 "10 20 30 40 50 60 50", "01 10 00 00 11 02 4F", 2000},
        ReadCase{"WrongChecksum", "01 10 00 00",
                 {step::expect(5), step::send(parseHex("10 20 30 40 50 60 51"))}, 4,
                 "10 20 30 40 50 60 51", "01 10 00 00 11", 2000},
        ReadCase{"ClosesEarly", "01 10 00 00",
                 {step::expect(5), step::send(parseHex("10 20 30")), step::close()}, 3,
                 "10 20 30 00 00 00 00", "01 10 00 00 11", 2000},
        ReadCase{"ClosesWithoutReply", "01 10 00 00", {step::expect(5), step::close()}, 2,
                 "00 00 00 00 00 00 00", "01 10 00 00 11", 2000},
        ReadCase{"ResetWithoutReply", "01 10 00 00", {step::expect(5), step::reset()}, 2,
                 "00 00 00 00 00 00 00", "01 10 00 00 11", 2000},
        // A1 waits 1 s instead of 3 s.
        ReadCase{"SilentAfterA1", "01 A1 00 00", {step::expect(5), step::silent()}, 2,
                 "00 00 00 00 00 00 00", "01 A1 00 00 A2", 2500}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(DeviceModelRead, AnswersFromItsScenarioAndLogsEveryFrame) {
    // The frame log callback may run on the emulator's threads while the test reads the lines, so
    // both sides take this mutex.
    std::mutex mutex;
    std::vector<std::string> lines;
    Emulator emulator([&](const morlune::sim::FrameEvent& event) {
        std::lock_guard lock(mutex);
        lines.push_back(morlune::sim::formatEvent(event));
    });
    Scenario scenario;
    Reaction& read = scenario.on(1, 0x10);
    read.replyLength = 6;
    read.reply = parseHex("10 20 30 40 50 60");
    // With the checksum the reply is seven bytes; pieces {4} sends four and then the remaining
    // three, which the log below reports as piece 1 of 2 and piece 2 of 2.
    read.pieces = {4};
    emulator.setScenario(scenario);
    const std::string address = listenDevice(emulator, Face::device);
    emulator.start();

    const Bytes command = parseHex("01 10 00 00");
    Guarded cmd = hostBuffer(command);
    Guarded reply(7, 0x00);
    EXPECT_EQ(IPGetData(4, cmd.data(), 6, reply.data(), address.c_str()), 0);
    EXPECT_EQ(hex(reply.contents()), "10 20 30 40 50 60 50");
    EXPECT_TRUE(reply.guardsIntact());
    EXPECT_EQ(hex(emulator.transcript(0).received), "01 10 00 00 11 02 4F");

    // Matches by substring, so each expected text need only appear somewhere in a formatted line,
    // whatever else the line carries.
    const auto logged = [&](const std::string& text) {
        std::lock_guard lock(mutex);
        for (const std::string& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    };
    // The device logs the command it took, both reply pieces and then the host's acknowledgement,
    // in that direction and order.
    EXPECT_TRUE(logged("<- 01 10 00 00 11  read command, device 1, code 10, reply of 6 bytes"));
    EXPECT_TRUE(logged("-> 10 20 30 40  reply (piece 1 of 2)"));
    EXPECT_TRUE(logged("-> 50 60 50  reply (piece 2 of 2)"));
    EXPECT_TRUE(logged("<- 02 4F  acknowledgement of the reply"));
}

TEST(DeviceModelRead, LongReplyInPiecesFillsExactlyTheReplyBuffer) {
    Emulator emulator{frameLog()};
    Scenario scenario;
    Reaction& read = scenario.on(3, 0x22);
    read.replyLength = 2500;
    // These pieces add up to 2201 of the 2501 bytes, and the remaining 300 go out as a last piece;
    // the two surplus bytes AB CD follow the reply on the wire.
    read.pieces = {999, 2, 1200};
    read.surplus = parseHex("AB CD");
    emulator.setScenario(scenario);
    const std::string address = listenDevice(emulator, Face::device);
    emulator.start();

    // Five bytes for a four-byte command, so the library has a slot for the checksum 25 (03 + 22).
    Bytes cmd = parseHex("03 22 00 00 00");
    // Exactly the reply and its checksum; if the surplus AB CD were read into the buffer, the
    // guard check below would fail.
    Guarded reply(2501, 0x00);
    EXPECT_EQ(IPGetData(4, cmd.data(), 2500, reply.data(), address.c_str()), 0);
    EXPECT_EQ(reply.contents(), withSum(morlune::sim::paddedReply({}, 2500, 3, 0x22)));
    EXPECT_TRUE(reply.guardsIntact());
    EXPECT_EQ(hex(emulator.transcript(0).received), "03 22 00 00 25 02 4F");
}

TEST(Unreachable, OneShotTransactionsGiveOneAndLeaveTheBuffersAlone) {
    // Port 8000 was free there when probed, and no test of this run listens there.
    const std::string address = morlune::test::freeLoopbackAddress();
    const char* nobody = address.c_str();
    const Bytes command = parseHex("01 10 00 00");
    Guarded cmd = hostBuffer(command);
    Guarded reply(7, 0x00);
    Guarded data = hostBuffer(parseHex("01 02 03"));
    // With nothing listening, each one-shot call returns 1.
    EXPECT_EQ(IPGetData(4, cmd.data(), 6, reply.data(), nobody), 1);
    EXPECT_EQ(IPSendData(4, cmd.data(), 3, data.data(), nobody), 1);
    const Bytes entries = morlune::sim::listEntries({5});
    EXPECT_EQ(IPsendBlack(1, 1, entries.data(), nobody), 1);
    // The spare bytes still hold 5A, so no checksum was written in place when the connection could
    // not be made.
    EXPECT_EQ(hex(cmd.contents()), "01 10 00 00 5A");
    EXPECT_EQ(hex(data.contents()), "01 02 03 5A");
    EXPECT_EQ(hex(reply.contents()), "00 00 00 00 00 00 00");
}

// --- IPSendData --------------------------------------------------------------

struct WriteCase {
    const char* name;
    const char* command;
    const char* data;
    Script device;  // after taking the command and the data block
    std::int32_t result;
    long long minMs;
    long long maxMs;
};

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

class WriteOutcome : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteOutcome, GivesItsResultAfterSendingCommandAndBlock) {
    const WriteCase& c = GetParam();
#ifdef _WIN32
    // Under Wine the emulator's reset reaches the host as an orderly close.
    if (std::string(c.name) == "DeviceResets") GTEST_SKIP() << "reset arrives as a close under Wine";
#endif
    const Bytes command = parseHex(c.command);
    const Bytes data = parseHex(c.data);
    // On the wire the host sends the command with its checksum and then, if there is a data block,
    // the block with its own checksum; with no data only the command goes out.
    const Bytes wire = data.empty() ? withSum(command) : cat(withSum(command), withSum(data));

    Emulator emulator{frameLog()};
    // The script first takes every byte the host should send and only then runs the case's steps,
    // so each reaction follows the complete command and block.
    Script script{step::expect(wire.size())};
    script.insert(script.end(), c.device.begin(), c.device.end());
    emulator.addScript(script);
    const std::string address = listenDevice(emulator, Face::scripted);
    emulator.start();

    Guarded cmd = hostBuffer(command);
    Guarded block = hostBuffer(data);
    const Stopwatch watch;
    // Timing is checked on both sides: the Silence case must wait at least 900 ms, while every
    // other case must finish well inside a second.
    EXPECT_EQ(IPSendData(length(command), cmd.data(), length(data), block.data(), address.c_str()),
              c.result);
    EXPECT_GE(watch.ms(), c.minMs);
    EXPECT_LT(watch.ms(), c.maxMs);
    EXPECT_EQ(hex(cmd.contents()), hex(withSum(command)));
    // With no data the spare byte stays as it was.
    EXPECT_EQ(hex(block.contents()), data.empty() ? "5A" : hex(withSum(data)));
    EXPECT_TRUE(cmd.guardsIntact());
    EXPECT_TRUE(block.guardsIntact());

    const Transcript t = emulator.transcript(0);
    EXPECT_TRUE(t.finished);
    EXPECT_EQ(hex(t.received), hex(wire));
}

// The results map the acknowledgement: 02 4F gives 0, two wrong bytes give 4, one byte or silence
// gives 3, an orderly close gives 1 and a reset gives 2; B5 and an empty block give 0 without
// waiting for any answer.
INSTANTIATE_TEST_SUITE_P(
    Loopback, WriteOutcome,
    ::testing::Values(
        WriteCase{"Acknowledged", "02 20 00 00", "01 02 03 04", {step::send(parseHex("02 4F"))}, 0, 0, 900},
        WriteCase{"Reversed", "02 20 00 00", "01 02 03 04", {step::send(parseHex("4F 02"))}, 4, 0, 900},
        WriteCase{"WrongSecondByte", "02 20 00 00", "01 02 03 04", {step::send(parseHex("02 4E"))}, 4, 0, 900},
        WriteCase{"OneByteOnly", "02 20 00 00", "01 02 03 04", {step::send(parseHex("02"))}, 3, 0, 900},
        WriteCase{"DeviceCloses", "02 20 00 00", "01 02 03 04", {step::close()}, 1, 0, 900},
        // A reset makes the acknowledgement read fail, unlike an orderly close.
        WriteCase{"DeviceResets", "02 20 00 00", "01 02 03 04", {step::reset()}, 2, 0, 900},
        WriteCase{"Silence", "02 20 00 00", "01 02 03 04", {step::silent()}, 3, 900, 2500},
        // B5 is not acknowledged: no wait even though the device stays silent.
        WriteCase{"NoWaitAfterB5", "02 B5 00 00", "01 02 03 04", {step::silent()}, 0, 0, 900},
        WriteCase{"NoData", "02 20 00 00", "", {step::silent()}, 0, 0, 900}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(DeviceModelWrite, TakesALongBlockInPacedChunksAndAcknowledgesIt) {
    Emulator emulator{frameLog()};
    Scenario scenario;
    scenario.on(2, 0x30).dataLength = 1000;  // 1001 bytes with the checksum: chunks of 1000 and 1
    emulator.setScenario(scenario);
    const std::string address = listenDevice(emulator, Face::device);
    emulator.start();

    Bytes data(1000);
    // A pattern that changes from byte to byte, so a lost, repeated or misplaced chunk would show
    // up in the recorded data.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const Bytes command = parseHex("02 30 00 00");
    Guarded cmd = hostBuffer(command);
    Guarded block = hostBuffer(data);
    EXPECT_EQ(IPSendData(4, cmd.data(), 1000, block.data(), address.c_str()), 0);
    EXPECT_TRUE(block.guardsIntact());

    // writes() holds what the device model decoded, with its own checksum verdict in sound,
    // independent of the raw transcript compared below.
    const auto writes = emulator.writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_TRUE(writes[0].sound);
    EXPECT_EQ(hex(writes[0].command), "02 30 00 00 32");
    EXPECT_EQ(writes[0].data, withSum(data));
    EXPECT_EQ(emulator.transcript(0).received, cat(withSum(command), withSum(data)));
}

// --- IPsendBlack -------------------------------------------------------------

struct ListCall {
    std::int32_t device;
    Bytes entries;
    const char* header;
    const char* block;  // the list block with its checksum, as sent
    // Expected result of the device's own decoding of the block, compared with its recorded list.
    std::vector<std::uint32_t> numbers;  // as the device decodes them
};

// Several downloads to one device, one after the other.
void downloadAll(const std::vector<ListCall>& calls, bool singleEntry) {
    Emulator emulator{frameLog()};
    const std::string address = listenDevice(emulator, Face::device);
    emulator.start();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const ListCall& call = calls[i];
        SCOPED_TRACE("download " + std::to_string(i) + ": " + call.block);
        const Bytes entries = call.entries;
        // Each entry takes three bytes, so the entry count is the byte count divided by three.
        const auto count = static_cast<std::int32_t>(entries.size() / 3);
        EXPECT_EQ(IPsendBlack(call.device, count, entries.data(), address.c_str()), 0);
        const Transcript t = emulator.transcript(i);
        // The device receives the five-byte header followed by the list block, and nothing else.
        EXPECT_EQ(hex(t.received), std::string(call.header) + " " + call.block);
        const auto lists = emulator.blackLists();
        ASSERT_EQ(lists.size(), i + 1);
        EXPECT_EQ(hex(lists[i].header), call.header);
        EXPECT_TRUE(lists[i].list.sound);
        // A one-byte bitmap with one bit set reads the same as a single entry.
        if (singleEntry) {
            EXPECT_TRUE(lists[i].list.singleEntry);
        }
        EXPECT_EQ(lists[i].list.numbers, call.numbers);
    }
}

TEST(DeviceModelBlackList, SingleEntriesDecodeBackToTheirNumbers) {
    using morlune::sim::listEntries;
    // The header is the low byte of the device number, A5, 00 00 and a checksum: for 91 (5B), 5B +
    // A5 = 100, so the checksum is 00; for 256 the device byte is 00 and the checksum A5; for -1
    // it is FF and A4. The block's last byte is likewise its sum, 02 for the first block.
    downloadAll({{1, listEntries({1}), "01 A5 00 00 A6", "00 00 01 00 00 00 01 02", {1}},
                 {91, listEntries({8}), "5B A5 00 00 00", "00 00 01 00 00 00 80 81", {8}},
                 {256, listEntries({1025}), "00 A5 00 00 A5", "00 00 01 00 00 80 01 82", {1025}},
                 {-1, listEntries({1032}), "FF A5 00 00 A4", "00 00 01 00 01 00 80 82", {1032}},
                 {1, listEntries({131071}), "01 A5 00 00 A6", "00 00 01 00 7F 7F 40 3F", {131071}},
                 // Only bit 0 of the first entry byte counts.
                 {1, parseHex("FF 12 34"), "01 A5 00 00 A6", "00 00 01 00 44 46 08 93", {70196}}},
                true);
}

TEST(DeviceModelBlackList, BitmapsDecodeBackToTheirNumbers) {
    using morlune::sim::listEntries;
    downloadAll({{1, listEntries({1, 3, 5, 7, 9, 16}), "01 A5 00 00 A6",
                  "00 00 02 00 00 00 55 81 D8", {1, 3, 5, 7, 9, 16}},
                 // 21 bytes with the checksum: the one chunk is followed by a pause.
                 {1, listEntries({1, 105}), "01 A5 00 00 A6",
                  "00 00 0E 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 01 10", {1, 105}},
                 // A repeat ends the walk: 6 is not set.
                 {1, listEntries({5, 5, 6}), "01 A5 00 00 A6", "00 00 01 00 00 00 10 11", {5}}},
                false);
}

TEST(DeviceModelBlackList, LargestBitmapArrivesWhole) {
    std::vector<std::uint32_t> numbers;
    // Every thirteenth number from 1 onward, then 130000 itself, gives the largest bitmap these
    // tests send.
    for (std::uint32_t n = 1; n < 130000; n += 13) numbers.push_back(n);
    numbers.push_back(130000);
    const Bytes entries = morlune::sim::listEntries(numbers);

    Emulator emulator{frameLog()};
    const std::string address = listenDevice(emulator, Face::device);
    emulator.start();
    EXPECT_EQ(IPsendBlack(7, static_cast<std::int32_t>(numbers.size()), entries.data(), address.c_str()), 0);

    const auto lists = emulator.blackLists();
    ASSERT_EQ(lists.size(), 1u);
    // The block arrives whole: seven bytes more than its data length, and the transcript holds it
    // right after the five-byte header.
    EXPECT_EQ(lists[0].block.size(), 16257u);
    EXPECT_EQ(lists[0].list.dataLength, 16250u);
    EXPECT_TRUE(lists[0].list.sound);
    EXPECT_EQ(lists[0].list.numbers, numbers);
    EXPECT_EQ(emulator.transcript(0).received.size(), 5u + 16257u);
}

TEST(DeviceModelBlackList, OnlyTheAcknowledgementGivesZero) {
    struct Answer {
        const char* name;
        Reaction reaction;
        std::int32_t result;
    };
    Reaction reversed;
    reversed.ack = parseHex("4F 02");
    Reaction oneByte;
    oneByte.ack = parseHex("02");
    Reaction closes;
    closes.fault = Fault::close;
    Reaction silent;
    silent.fault = Fault::silence;
    Reaction late;  // 02 4F whole, well within the second
    // Each reaction changes one thing from the default, which answers with 02 4F at once.
    late.delay = std::chrono::milliseconds(200);
    Reaction split;  // 02, and 4F only after the host's single read
    split.pieces = {1, 1};
    split.gap = std::chrono::milliseconds(300);
    // Only a complete 02 4F received in time gives 0, even after 200 ms; an acknowledgement split
    // across two pieces gives 1, like a wrong one.
    const std::vector<Answer> answers{{"ack", Reaction{}, 0},
                                      {"ack after 200 ms", late, 0},
                                      {"02 4F in two pieces", split, 1},
                                      {"4F 02", reversed, 1},
                                      {"02 alone", oneByte, 1},
                                      {"closes", closes, 1},
                                      {"silent", silent, 1}};

    Emulator emulator{frameLog()};
    const std::string address = listenDevice(emulator, Face::device);
    emulator.start();
    const Bytes entries = morlune::sim::listEntries({3, 4});
    // One emulator serves every answer; the scenario is replaced before each call, and each call
    // connects anew.
    for (const Answer& answer : answers) {
        SCOPED_TRACE(answer.name);
        Scenario scenario;
        scenario.set(9, 0xA5, answer.reaction);
        emulator.setScenario(scenario);
        EXPECT_EQ(IPsendBlack(9, 2, entries.data(), address.c_str()), answer.result);
    }
}

TEST(DeviceModelBlackList, EmptyListOpensAndClosesWithoutSending) {
    Emulator emulator{frameLog()};
    const std::string address = listenDevice(emulator, Face::device);
    emulator.start();
    const Bytes entries = morlune::sim::listEntries({5});
    // A count of zero gives 6; the connection is still opened and closed, but no byte goes out and
    // no list is recorded.
    EXPECT_EQ(IPsendBlack(1, 0, entries.data(), address.c_str()), 6);
    const Transcript t = emulator.transcript(0);
    EXPECT_TRUE(t.finished);
    EXPECT_TRUE(t.hostClosed);
    EXPECT_TRUE(t.received.empty());
    EXPECT_TRUE(emulator.blackLists().empty());
}

// A long-running emulator keeps no per-connection records, yet answers and
// counts as before.
TEST(DeviceModel, WithoutRecordsServesAndKeepsNothing) {
    Emulator emulator{frameLog()};
    // Records are switched off before start, so neither the list download nor the write is stored,
    // while connectionCount still counts both.
    emulator.keepRecords(false);
    morlune::sim::Scenario scenario;
    scenario.on(1, 0x20).dataLength = 4;
    emulator.setScenario(scenario);
    const std::string address = listenDevice(emulator, Face::device);
    emulator.start();

    Bytes entries = morlune::sim::listEntries({3, 9});
    EXPECT_EQ(IPsendBlack(1, 2, entries.data(), address.c_str()), 0);
    // The fifth byte of each buffer is the slot the library fills with the checksum.
    Bytes command = parseHex("01 20 00 00 00");
    Bytes data = parseHex("DE AD BE EF 00");
    EXPECT_EQ(IPSendData(4, command.data(), 4, data.data(), address.c_str()), 0);

    EXPECT_EQ(emulator.connectionCount(), 2u);
    EXPECT_TRUE(emulator.blackLists().empty());
    EXPECT_TRUE(emulator.writes().empty());
}

// --- Side by side ------------------------------------------------------------

TEST(SideBySide, TwoThreadsReadingFromTwoDevicesEachGetTheirOwnReply) {
    Emulator emulator{frameLog()};
    Scenario scenario;
    for (const std::uint8_t device : {std::uint8_t{1}, std::uint8_t{2}}) {
        Reaction& read = scenario.on(device, 0x10);
        read.replyLength = 300;
        // The 800 ms delay before each reply keeps both transactions open at the same time, which
        // the timing check below relies on.
        read.delay = std::chrono::milliseconds(800);  // both transactions are open at once
    }
    emulator.setScenario(scenario);
    const std::string first = listenDevice(emulator, Face::device);
    const std::string second = listenDevice(emulator, Face::device);
    emulator.start();

    struct Outcome {
        std::int32_t result = -1;
        // 300 bytes of reply plus one for its checksum.
        Guarded reply{301, 0x00};
    };
    Outcome outcomes[2];
    const auto run = [&](int index, const std::string& address) {
        // Each thread sends to its own device number at its own address, so replies crossing
        // between them would fail the padded-reply comparison.
        Bytes cmd = withSum(parseHex(index == 0 ? "01 10 00 00" : "02 10 00 00"));
        outcomes[index].result = IPGetData(4, cmd.data(), 300, outcomes[index].reply.data(), address.c_str());
    };
    const Stopwatch watch;
    std::thread a(run, 0, first);
    std::thread b(run, 1, second);
    a.join();
    b.join();
    EXPECT_LT(watch.ms(), 1600);  // one after the other would take at least 1800 ms

    for (int i = 0; i < 2; ++i) {
        const auto device = static_cast<std::uint8_t>(i + 1);
        const Bytes expected = withSum(morlune::sim::paddedReply({}, 300, device, 0x10));
        EXPECT_EQ(outcomes[i].result, 0);
        EXPECT_EQ(outcomes[i].reply.contents(), expected) << "device " << i + 1;
        EXPECT_TRUE(outcomes[i].reply.guardsIntact());
    }
}

}  // namespace
}  // namespace loopback
