// The session on a real loopback connection: what the frame log and the
// records say when the host is gone before the device answers.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <mutex>
#include <vector>

#include "morlune_sim/emulator.h"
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

}  // namespace
}  // namespace morlune::sim
