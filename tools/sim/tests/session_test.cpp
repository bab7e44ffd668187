// The session on a real loopback connection: what the frame log and the
// records say when the host is gone before the device answers, and how one
// read that brings several frames is served.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "morlune_sim/emulator.h"
#include "morlune_sim/net.h"
#include "morlune_test/listen.h"

namespace morlune::sim {
namespace {

// A frame shows as sent only once its send completed: a host that resets the
// connection while the device pauses sees "01" and nothing after it, and
// neither does the log nor the transcript claim more.
TEST(Session, SendThatFailsIsNotLoggedAsSent) {
    std::mutex mutex;
    std::vector<FrameEvent> events;
    Emulator emulator([&](const FrameEvent& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    });
    emulator.addScript({step::send(kit::Bytes{0x01}), step::pause(Millis{200}), step::send(kit::Bytes{0xAA, 0xBB})});
    const test::Endpoint at = test::listenAnyPort(emulator, Face::scripted);
    emulator.start();

    asio::io_context io;
    asio::ip::tcp::socket host(io);
    host.connect({asio::ip::make_address_v4(at.address), at.port});
    std::uint8_t first = 0;
    asio::read(host, asio::buffer(&first, 1));
    EXPECT_EQ(first, 0x01);
    host.set_option(asio::socket_base::linger(true, 0));
    host.close();

    const Transcript t = emulator.transcript(0);
    ASSERT_TRUE(t.finished);
    EXPECT_EQ(t.sent, kit::Bytes{0x01});
    emulator.stop();

    std::lock_guard lock(mutex);
    std::vector<std::string> sent;
    bool failureNoted = false;
    for (const FrameEvent& event : events) {
        if (event.direction == Direction::toHost) sent.push_back(kit::hex(event.bytes));
        if (event.direction == Direction::note && event.meaning.rfind("send failed", 0) == 0) failureNoted = true;
    }
    EXPECT_EQ(sent, std::vector<std::string>{"01"});
    EXPECT_TRUE(failureNoted);
}

// A listener that cannot be had names the address and port it wanted.
TEST(Emulator, BindRefusalNamesTheAddress) {
    Emulator first;
    const test::Endpoint at = test::listenAnyPort(first);
    Emulator second;
    const std::string where = at.address + ":" + std::to_string(at.port);
    try {
        second.listen(at.address, at.port, Face::device);
        ADD_FAILURE() << "bound " << where << " twice";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find(where), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(e.code().message()), std::string::npos) << e.what();
    }
}

// The frame log's ring hands out events by number; the oldest go once it is
// full, and a reader that asks for them starts at the oldest kept.
TEST(FrameRing, GivesEventsSinceANumber) {
    FrameRing ring(3);
    for (std::size_t i = 0; i < 5; ++i) ring.add(FrameEvent{{}, i, "", Direction::note, {}, ""});
    const auto seqs = [](const FrameRing::Slice& slice) {
        std::vector<std::uint64_t> numbers;
        for (const auto& e : slice.events) numbers.push_back(e.seq);
        return numbers;
    };
    const struct {
        std::uint64_t since;
        std::size_t limit;
        std::vector<std::uint64_t> seqs;
        std::uint64_t next;
    } cases[] = {{0, 10, {2, 3, 4}, 5}, {3, 10, {3, 4}, 5}, {2, 1, {2}, 3}, {5, 10, {}, 5}, {9, 10, {}, 9}};
    for (const auto& c : cases) {
        const auto slice = ring.since(c.since, c.limit);
        EXPECT_EQ(seqs(slice), c.seqs) << "since " << c.since;
        EXPECT_EQ(slice.next, c.next) << "since " << c.since;
        EXPECT_EQ(slice.first, 2u);
    }
    ring.clear();
    ring.add(FrameEvent{});
    EXPECT_EQ(seqs(ring.since(0, 10)), std::vector<std::uint64_t>{5});
}

// A frame that comes in two parts is logged whole once, and the part that
// came first is noted when it came, each with its own size: the log shows a
// host's chunks and pauses.
TEST(Session, NotesTheFirstPartOfAFrameAsItArrives) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<FrameEvent> events;
    Emulator emulator([&](const FrameEvent& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
        changed.notify_all();
    });
    emulator.addScript({step::expect(6), step::send(kit::Bytes{0x4F})});
    const test::Endpoint at = test::listenAnyPort(emulator, Face::scripted);
    emulator.start();

    asio::io_context io;
    asio::ip::tcp::socket host(io);
    host.connect({asio::ip::make_address_v4(at.address), at.port});
    const kit::Bytes frame{1, 2, 3, 4, 5, 6};
    asio::write(host, asio::buffer(frame.data(), 2));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::any_of(events.begin(), events.end(),
                               [](const FrameEvent& e) { return e.meaning.find("frame arrived") != std::string::npos; });
        }));
    }
    asio::write(host, asio::buffer(frame.data() + 2, 4));
    std::uint8_t answer = 0;
    asio::read(host, asio::buffer(&answer, 1));
    host.close();
    emulator.stop();

    std::lock_guard lock(mutex);
    std::vector<std::string> lines;
    for (const FrameEvent& event : events)
        if (event.direction != Direction::note || event.meaning.find("frame arrived") != std::string::npos)
            lines.push_back(event.bytes.empty() ? event.meaning : kit::hex(event.bytes));
    EXPECT_EQ(lines, (std::vector<std::string>{"2 bytes of a frame arrived, 2 so far", "01 02 03 04 05 06", "4F"}));
    for (const FrameEvent& event : events) {
        if (event.facts.kind == EventKind::part) {
            EXPECT_EQ(event.facts.arrived, 2u);
            EXPECT_EQ(event.facts.soFar, 2u);
        }
        if (event.facts.kind == EventKind::expected) {
            EXPECT_EQ(event.facts.arrived, 4u);  // the rest, with the read that made it whole
            EXPECT_EQ(event.facts.parts, 1u);
        }
    }
}

// The events of one emulator, for a test to wait on.
class Events {
public:
    FrameSink sink() {
        return [this](const FrameEvent& event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            changed_.notify_all();
        };
    }
    // The events of the first connection once it has ended.
    std::vector<FrameEvent> untilEnd() {
        std::unique_lock lock(mutex_);
        const auto ended = [&] {
            return std::any_of(events_.begin(), events_.end(),
                               [](const FrameEvent& e) { return e.facts.kind == EventKind::end; });
        };
        EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), ended)) << "the connection did not end";
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<FrameEvent> events_;
};

std::vector<EventKind> kinds(const std::vector<FrameEvent>& events) {
    std::vector<EventKind> all;
    for (const FrameEvent& e : events) all.push_back(e.facts.kind);
    return all;
}

// Every connection ends with one event that says who ended it and how.
struct EndCase {
    const char* name;
    Script script;
    std::size_t hostSends;  // bytes
    bool hostResets;
    Ending end;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class ConnectionEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ConnectionEnd, IsLoggedOnceAndSaysHow) {
    const EndCase& c = GetParam();
#ifdef _WIN32
    // Under Wine a reset reaches the other side as an orderly close.
    if (c.hostResets) GTEST_SKIP() << "reset arrives as a close under Wine";
#endif
    Events events;
    Emulator emulator(events.sink());
    emulator.addScript(c.script);
    const test::Endpoint at = test::listenAnyPort(emulator, Face::scripted);
    emulator.start();
    asio::io_context io;
    asio::ip::tcp::socket host(io);
    host.connect({asio::ip::make_address_v4(at.address), at.port});
    asio::write(host, asio::buffer(kit::Bytes(c.hostSends, 0x11)));
    if (c.hostResets) host.set_option(asio::socket_base::linger(true, 0));
    if (c.end == Ending::hostClosed || c.end == Ending::hostReset) host.close();
    const std::vector<FrameEvent> log = events.untilEnd();
    host.close();
    emulator.stop();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().facts.kind, EventKind::open);
    EXPECT_EQ(log.front().facts.face, Face::scripted);
    EXPECT_EQ(log.back().facts.kind, EventKind::end);
    EXPECT_EQ(log.back().facts.end, c.end) << log.back().meaning;
    const std::vector<EventKind> all = kinds(log);
    EXPECT_EQ(std::count(all.begin(), all.end(), EventKind::end), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Session, ConnectionEnd,
    ::testing::Values(
        EndCase{"DeviceCloses", {step::expect(1), step::close()}, 1, false, Ending::deviceClosed},
        EndCase{"DeviceResets", {step::expect(1), step::reset()}, 1, false, Ending::deviceReset},
        // Closing with bytes of the host unread resets the connection.
        EndCase{"DeviceClosesWithBytesUnread", {step::expect(1), step::close()}, 3, false, Ending::deviceReset},
        EndCase{"HostCloses", {step::silent()}, 1, false, Ending::hostClosed},
        EndCase{"HostResets", {step::silent()}, 1, true, Ending::hostReset}),
    [](const ::testing::TestParamInfo<EndCase>& param) { return std::string(param.param.name); });

// The emulator's own waits are events of their own, logged when over with
// how long they took: the gap between two pieces, a script's pause, and the
// quiet that tells a data block of any length is whole.
TEST(Session, LogsItsOwnWaitsWithTheirLength) {
    Events events;
    Emulator emulator(events.sink());
    emulator.addScript({step::expect(1), step::sendPieces(kit::Bytes{0xAA, 0xBB}, {1}, Millis{30}),
                        step::pause(Millis{20}), step::send(kit::Bytes{0xCC})});
    const test::Endpoint at = test::listenAnyPort(emulator, Face::scripted);
    emulator.start();
    asio::io_context io;
    asio::ip::tcp::socket host(io);
    host.connect({asio::ip::make_address_v4(at.address), at.port});
    asio::write(host, asio::buffer(kit::Bytes{0x01}));
    kit::Bytes answer(3);
    asio::read(host, asio::buffer(answer));
    host.close();
    const std::vector<FrameEvent> log = events.untilEnd();
    emulator.stop();

    EXPECT_EQ(kinds(log), (std::vector<EventKind>{EventKind::open, EventKind::expected, EventKind::scripted,
                                                  EventKind::wait, EventKind::scripted, EventKind::wait,
                                                  EventKind::scripted, EventKind::end}));
    const struct {
        std::size_t index;
        WaitKind why;
        double atLeastMs;
    } waits[] = {{3, WaitKind::gap, 30}, {5, WaitKind::pause, 20}};
    for (const auto& w : waits) {
        ASSERT_LT(w.index, log.size());
        EXPECT_EQ(log[w.index].facts.wait, w.why) << log[w.index].meaning;
        EXPECT_GE(log[w.index].facts.waitMs, w.atLeastMs) << log[w.index].meaning;
    }
}


// One device on a held connection, and the host's socket to it.
class Held : public ::testing::Test {
protected:
    void connect(const Scenario& scenario) {
        emulator.keepRecords(true);
        emulator.setScenario(scenario);
        const test::Endpoint at = test::listenAnyPort(emulator);
        emulator.start();
        host.connect({asio::ip::make_address_v4(at.address), at.port});
    }
    static kit::Bytes read(std::uint8_t device, std::uint8_t code) {
        return kit::withSum(kit::Bytes{device, code, 0x00, 0x00});
    }

    Emulator emulator;
    asio::io_context io;
    asio::ip::tcp::socket host{io};
};

// A data block of any length is taken once the host has been quiet for a
// moment: the quiet is logged as the emulator's wait, and the block, whose
// bytes were noted as they came, as whole.
TEST(Session, LogsTheQuietThatEndsADataBlockOfAnyLength) {
    Events events;
    Emulator emulator(events.sink());
    Scenario scenario;
    scenario.on(Scenario::anyDevice, Scenario::anyCode).anyDataLength = true;
    emulator.setScenario(scenario);
    const test::Endpoint at = test::listenAnyPort(emulator);
    emulator.start();
    asio::io_context io;
    asio::ip::tcp::socket host(io);
    host.connect({asio::ip::make_address_v4(at.address), at.port});
    asio::write(host, asio::buffer(parseHex("01 20 00 00 21 DE AD BE EF 38")));
    kit::Bytes ack(2);
    asio::read(host, asio::buffer(ack));
    host.close();
    std::vector<FrameEvent> log = events.untilEnd();
    emulator.stop();

    EXPECT_EQ(kinds(log), (std::vector<EventKind>{EventKind::open, EventKind::command, EventKind::part,
                                                  EventKind::wait, EventKind::dataBlock, EventKind::acknowledgement,
                                                  EventKind::end}));
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[2].facts.arrived, 5u);
    EXPECT_EQ(log[3].facts.wait, WaitKind::quiet);
    EXPECT_GE(log[3].facts.waitMs, 50);
    EXPECT_EQ(log[4].facts.arrived, 0u);
    EXPECT_EQ(log[4].facts.parts, 1u);
    EXPECT_EQ(log[4].facts.dataLength, 4u);
}

// Two commands in one send come in one read: each is answered in turn, and
// the transcript holds exactly what the host sent.
TEST_F(Held, CommandsThatArriveTogetherAreAnsweredInTurn) {
    Scenario scenario;
    scenario.on(1, 0x30).replyLength = 3;
    scenario.on(1, 0x31).replyLength = 2;
    connect(scenario);
    kit::Bytes both = read(1, 0x30);
    const kit::Bytes second = read(1, 0x31);
    both.insert(both.end(), second.begin(), second.end());
    asio::write(host, asio::buffer(both));

    const kit::Bytes expected[] = {kit::withSum(paddedReply({}, 3, 1, 0x30)), kit::withSum(paddedReply({}, 2, 1, 0x31))};
    for (const kit::Bytes& reply : expected) {
        kit::Bytes got(reply.size());
        asio::read(host, asio::buffer(got));
        EXPECT_EQ(kit::hex(got), kit::hex(reply));
    }
    host.close();
    EXPECT_EQ(kit::hex(emulator.transcript(0).received), kit::hex(both));
}

// A device that closes while bytes of the host are still unread resets the
// connection, as closing a socket with unread data does, even when the
// session has already read those bytes along with the command.
TEST_F(Held, CloseWithBytesUnreadIsAReset) {
#ifdef _WIN32
    // Under Wine the emulator's reset reaches the host as an orderly close.
    GTEST_SKIP() << "reset arrives as a close under Wine";
#endif
    Scenario scenario;
    Reaction& closing = scenario.on(1, 0x30);
    closing.replyLength = 3;
    closing.fault = Fault::close;
    connect(scenario);
    kit::Bytes sent = read(1, 0x30);
    sent.insert(sent.end(), {0x01, 0x02, 0x03});
    asio::write(host, asio::buffer(sent));

    std::uint8_t byte = 0;
    error_code ec;
    asio::read(host, asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
}

}  // namespace
}  // namespace morlune::sim
