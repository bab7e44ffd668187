#include "morlune_test/loopback.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace morlune::test {
namespace {

TEST(FreeLoopbackAddress, HandsOutDistinctLoopbackAddressesOtherThanTheUsualOne) {
    std::set<std::string> seen;
    // Each call moves the process's shared index forward, so 300 calls must give 300 different
    // strings; a repeat makes the insert below report false.
    for (int i = 0; i < 300; ++i) {
        const std::string address = freeLoopbackAddress(8000);
        EXPECT_EQ(address.rfind("127.", 0), 0u) << address;
        EXPECT_NE(address, "127." "0.0.1");
        EXPECT_TRUE(seen.insert(address).second) << address << " handed out twice";
    }
}

TEST(ListenOnFreeLoopback, TriesAnotherAddressWhenTheListenerLosesTheRace) {
    std::vector<std::string> tried;
    const std::string got = listenOnFreeLoopback([&](const std::string& address) {
        tried.push_back(address);
        // The first two calls throw as if another program had bound the address first, so the
        // third call is the one that returns.
        if (tried.size() < 3) throw std::system_error(std::make_error_code(std::errc::address_in_use));
    });
    ASSERT_EQ(tried.size(), 3u);
    EXPECT_EQ(got, tried.back());
    EXPECT_NE(tried[0], tried[1]);
}

TEST(ListenOnFreeLoopback, GivesUpAfterItsAttemptsWithTheListenersError) {
    int calls = 0;
    EXPECT_THROW(listenOnFreeLoopback(
                     [&](const std::string&) {
                         ++calls;
                         throw std::system_error(std::make_error_code(std::errc::address_in_use));
                     },
                     8000, 4),
                 std::system_error);
    // With attempts set to 4, the listener runs exactly four times before the last error reaches
    // the caller.
    EXPECT_EQ(calls, 4);
    // Other failures are the listener's own and pass through at once.
    EXPECT_THROW(listenOnFreeLoopback([](const std::string&) { throw std::logic_error("bad"); }),
                 std::logic_error);
}

}  // namespace
}  // namespace morlune::test
