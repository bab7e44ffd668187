// The benchmarks' prompt peer against requests for more than it holds: it
// answers none of them, stays within its block, and serves the next
// connection as before. (Under AddressSanitizer a read past its block ends
// the process.)
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "morlune_kit/lists.h"
#include "morlune_kit/wire.h"
#include "morlune_test/loopback.h"
#include "peer.h"

namespace {

namespace kit = morlune::kit;
using namespace morlune::bench;

// Everything the peer sends until it closes, waiting at most 5 s.
kit::Bytes untilClosed(int fd) {
    kit::Bytes got;
    std::uint8_t buffer[4096];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 5000) <= 0) {
            ADD_FAILURE() << "the peer neither answered nor closed";
            return got;
        }
        const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
        if (r <= 0) return got;
        got.insert(got.end(), buffer, buffer + r);
    }
}

kit::Bytes command(std::uint8_t code, std::size_t length) {
    return kit::commandHeader(1, code, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length));
}

TEST(PromptPeer, AnswersNoBlockLongerThanItHoldsAndServesOn) {
    const std::string address = morlune::test::freeLoopbackAddress(0);
    ScriptedPeer peer(address.c_str(), 0, servePromptDevice);
    ASSERT_TRUE(peer.ok());

    struct Case {
        const char* name;
        kit::Bytes request;  // all the host sends before it stops sending
        std::size_t answer;  // bytes the peer sends back before closing
    };
    const kit::Bytes hugeList = [] {
        kit::Bytes bytes = kit::blackListHeader(1);
        const kit::Bytes prefix{0, 0, 0xFF, 0xFF, 0, 0};  // 65535 data bytes announced
        bytes.insert(bytes.end(), prefix.begin(), prefix.end());
        return bytes;
    }();
    const Case cases[] = {
        {"read of 0x5000 bytes", command(promptRead, 0x5000), 0},
        {"read of 0xFFFF bytes", command(promptRead, 0xFFFF), 0},
        {"read filling the block exactly", command(promptRead, promptBlockCapacity - 1), promptBlockCapacity},
        {"read one byte beyond the block", command(promptRead, promptBlockCapacity), 0},
        {"write of 0x5000 bytes", command(promptWrite, 0x5000), 0},
        {"black list of 65535 data bytes", hugeList, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = connectPlain(address.c_str(), peer.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(writeAll(fd, c.request.data(), c.request.size()));
        ::shutdown(fd, SHUT_WR);
        const kit::Bytes answer = untilClosed(fd);
        EXPECT_EQ(answer.size(), c.answer);
        if (c.answer > 0) {
            EXPECT_TRUE(kit::soundBlock(answer));
        }
        ::close(fd);
    }

    // Still there: a read of 16 bytes, acknowledged.
    const int fd = connectPlain(address.c_str(), peer.port());
    ASSERT_GE(fd, 0);
    const kit::Bytes read = command(promptRead, 16);
    ASSERT_TRUE(writeAll(fd, read.data(), read.size()));
    kit::Bytes reply(17);
    ASSERT_TRUE(readExact(fd, reply.data(), reply.size()));
    EXPECT_TRUE(kit::soundBlock(reply));
    const kit::Bytes ack = kit::acknowledgement();
    EXPECT_TRUE(writeAll(fd, ack.data(), ack.size()));
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(untilClosed(fd).empty());
    ::close(fd);
}

}  // namespace
