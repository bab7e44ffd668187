#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <stdexcept>

#include "morlune_test/guarded.h"
#include "morlune_test/loopback.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "morlune_test/descriptors.h"
#endif

namespace morlune::test {
namespace {

TEST(FreeLoopbackAddress, HandsOutDistinctLoopbackAddressesOtherThanTheUsualOne) {
    std::set<std::string> seen;
    for (int i = 0; i < 300; ++i) {
        // Each of the 300 calls asks about port 8000, and no address may repeat across them.
        const std::string address = freeLoopbackAddress(8000);
        int octet[4] = {};
        ASSERT_EQ(std::sscanf(address.c_str(), "%d.%d.%d.%d", &octet[0], &octet[1], &octet[2], &octet[3]), 4);
        // Inside 127.0.0.0/8 but clear of 127.0.x.x, where hand-run programs
        // usually listen; no network or broadcast host numbers.
        EXPECT_EQ(octet[0], 127) << address;
        EXPECT_TRUE(octet[1] >= 1 && octet[1] <= 254) << address;
        EXPECT_TRUE(octet[3] >= 1 && octet[3] <= 254) << address;
        EXPECT_TRUE(seen.insert(address).second) << address << " handed out twice";
    }
}

// Blocks start at .1 of a /24 clear of 127.0.x.x, and two never overlap.
TEST(FreeLoopbackBlock, HandsOutDistinctBlocksOfConsecutiveAddresses) {
    std::set<std::uint32_t> seen;
    // A count of 300 is more than a /24 holds, so the overlap check runs on into the next /24.
    for (const std::size_t count : {200, 200, 254, 300}) {
        const std::string first = freeLoopbackBlock(count, 8000);
        int octet[4] = {};
        ASSERT_EQ(std::sscanf(first.c_str(), "%d.%d.%d.%d", &octet[0], &octet[1], &octet[2], &octet[3]), 4);
        EXPECT_EQ(octet[0], 127) << first;
        EXPECT_TRUE(octet[1] >= 1 && octet[1] <= 254) << first;
        EXPECT_EQ(octet[3], 1) << first;
        const auto start = static_cast<std::uint32_t>(octet[1] << 16 | octet[2] << 8 | octet[3]);
        for (std::uint32_t host = start; host < start + count; ++host)
            EXPECT_TRUE(seen.insert(host).second) << first << " overlaps an earlier block";
    }
    // A count of zero is refused.
    EXPECT_THROW(freeLoopbackBlock(0, 8000), std::invalid_argument);
}

#ifndef _WIN32
// The addresses are handed out in order; a listener on the next one in line
// (as a developer's own emulator might be) makes the probe pass it by.
TEST(FreeLoopbackAddress, PassesByAnAddressWhosePortIsTaken) {
    const std::string last = freeLoopbackAddress(8000);
    in_addr at{};
    ASSERT_EQ(inet_pton(AF_INET, last.c_str(), &at), 1);
    std::uint32_t host = ntohl(at.s_addr);
    do {
        ++host;
    } while ((host & 0xFF) == 0 || (host & 0xFF) == 255);
    sockaddr_in taken{};
    taken.sin_family = AF_INET;
    taken.sin_port = htons(8000);
    taken.sin_addr.s_addr = htonl(host);
    char text[INET_ADDRSTRLEN] = {};
    ASSERT_NE(inet_ntop(AF_INET, &taken.sin_addr, text, sizeof text), nullptr);

    // The socket holds port 8000 on that address so the probe finds it taken.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&taken), sizeof taken), 0) << text;
    ASSERT_EQ(::listen(listener, 1), 0);
    EXPECT_NE(freeLoopbackAddress(8000), text);
    ::close(listener);
}
#endif

TEST(ListenOnFreeLoopback, TriesAnotherAddressWhenTheListenerLosesTheRace) {
    std::vector<std::string> tried;
    // The listener throws address_in_use twice and returns normally the third time. The result is
    // the address from that third attempt.
    const std::string got = listenOnFreeLoopback([&](const std::string& address) {
        tried.push_back(address);
        if (tried.size() < 3) throw std::system_error(std::make_error_code(std::errc::address_in_use));
    });
    ASSERT_EQ(tried.size(), 3u);
    EXPECT_EQ(got, tried.back());
    EXPECT_NE(tried[0], tried[1]);
}

TEST(ListenOnFreeLoopback, GivesUpAfterItsAttemptsWithTheListenersError) {
    int calls = 0;
    // Port 8000 and 4 attempts: the fourth address_in_use is thrown out to the caller.
    EXPECT_THROW(listenOnFreeLoopback(
                     [&](const std::string&) {
                         ++calls;
                         throw std::system_error(std::make_error_code(std::errc::address_in_use));
                     },
                     8000, 4),
                 std::system_error);
    EXPECT_EQ(calls, 4);
    // Other failures are the listener's own and pass through at once.
    EXPECT_THROW(listenOnFreeLoopback([](const std::string&) { throw std::logic_error("bad"); }),
                 std::logic_error);
}

// A write one byte outside the host's bytes, on either side, shows.
TEST(Guarded, SeesWritesJustOutsideTheHostsBytesOnEitherSide) {
    struct Case {
        const char* name;
        Guarded buffer;
        std::ptrdiff_t at;  // relative to data()
        bool intact;
    };
    const Bytes before{1, 2, 3}, after{4, 5};
    Case cases[] = {
        {"first byte", Guarded(4, 0x00), 0, true},
        {"last byte", Guarded(4, 0x00), 3, true},
        {"just behind", Guarded(4, 0x00), 4, false},
        {"just before", Guarded(Bytes{9, 9}), -1, false},
        {"chosen guard behind", Guarded(before, Bytes{7}, after), 1, false},
        {"chosen guard before", Guarded(before, Bytes{7}, after), -3, false},
        {"empty buffer", Guarded(0, 0x00), 0, false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes contentBefore = c.buffer.contents();
        // XOR with 0x5A changes the byte whatever its value was.
        c.buffer.data()[c.at] = static_cast<std::uint8_t>(c.buffer.data()[c.at] ^ 0x5A);
        EXPECT_EQ(c.buffer.guardsIntact(), c.intact);
        // A write inside changes the contents and leaves the guards intact. A write outside leaves
        // the contents equal.
        EXPECT_EQ(c.buffer.contents() == contentBefore, !c.intact);
    }
    const Guarded chosen(before, Bytes{7}, after);
    // `whole` is the leading guard, then the contents {7}, then the trailing guard. `guardBefore`
    // is the leading guard's length.
    EXPECT_EQ(chosen.whole(), (Bytes{1, 2, 3, 7, 4, 5}));
    EXPECT_EQ(chosen.guardBefore(), 3u);
}

#ifndef _WIN32
TEST(OpenDescriptors, FollowsEveryOpenAndClose) {
    // Counts are taken relative to the start, so descriptors that are already open do not matter.
    const int before = openDescriptors();
    const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    EXPECT_EQ(openDescriptors(), before + 1);
    ::close(file);
    EXPECT_EQ(openDescriptors(), before);
}
#endif

}  // namespace
}  // namespace morlune::test
