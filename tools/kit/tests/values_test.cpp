// The strict readers of typed values: what each takes, and that each refusal
// says why. Addresses are checked against the system's inet_addr where it is
// at hand: whatever the reader takes, inet_addr must read the same way.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#ifndef _WIN32
#include <arpa/inet.h>
#endif

#include "morlune_kit/values.h"

using namespace morlune::kit;

namespace {

// Packs four numbers high byte first, the order readAddress builds in, so a result compares with
// no byte swapping.
constexpr std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

}  // namespace

TEST(Address, TakesPlainDottedDecimalAsInetAddrReadsIt) {
    const struct {
        const char* text;
        std::uint32_t address;
    } cases[] = {
        {"127.0.0.1", ip(127, 0, 0, 1)},   {"192.0.2.10", ip(192, 0, 2, 10)}, {"0.0.0.0", 0},
        {"255.255.255.254", ip(255, 255, 255, 254)}, {"10.200.30.4", ip(10, 200, 30, 4)},
    };
    // Each case must be taken and must give the packed value the helper builds.
    for (const auto& c : cases) {
        const auto read = readAddress(c.text);
        ASSERT_TRUE(read.value) << c.text << ": " << read.problem;
        EXPECT_EQ(*read.value, c.address) << c.text;
#ifndef _WIN32
        // inet_addr returns network byte order, so ntohl brings it to the host order that
        // readAddress and ip() use.
        EXPECT_EQ(ntohl(inet_addr(c.text)), c.address) << c.text;
#endif
    }
}

// Text that inet_addr reads as another address than a person does, or as
// the value it gives for unreadable text, or not at all.
TEST(Address, RefusesWhatInetAddrWouldReadOtherwise) {
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"", "empty"},
        {"010.0.0.1", "leading zero"},      // octal: 8.0.0.1
        {"1.2.3.08", "leading zero"},       // not even octal
        {"1", "fewer than four"},           // 0.0.0.1
        {"127.1", "fewer than four"},       // 127.0.0.1
        {"0x7f.1", "not four decimal"},     // 127.0.0.1
        {"0x7f000001", "not four decimal"},
        {"1.2.3.4.5", "more than four"},
        {"1.2.3.4.", "more than four"},
        {"1.2..4", "not four decimal"},
        {".1.2.3", "not four decimal"},
        {"1.2.3.256", "above 255"},
        {"1.2.3.99999999999", "above 255"},
        {"255.255.255.255", "broadcast"},   // INADDR_NONE
        {" 1.2.3.4", "space"},
        {"1.2.3.4 ", "space"},              // inet_addr stops at the space
        {"1.2.3.4 junk", "space"},
        {"1.2.3.4\t", "space"},
        {"+1.2.3.4", "not four decimal"},
        {"1.2.3.-4", "not four decimal"},
        {"localhost", "not four decimal"},
        {"1.2.3.4:8000", "not four decimal"},
        {"\xD9\xA1.2.3.4", "not four decimal"},  // an Arabic-Indic one: not an ASCII digit
    };
    // The reader must give no value, and its problem must contain the short reason as a substring.
    for (const auto& c : cases) {
        const auto read = readAddress(c.text);
        EXPECT_FALSE(read.value) << c.text;
        EXPECT_NE(read.problem.find(c.why), std::string::npos) << c.text << ": " << read.problem;
    }
    // The view holds a trailing NUL. The reader sees it as a non-digit that is not a dot and
    // refuses, while inet_addr, which takes a C string, would stop there and read 1.2.3.4.
    EXPECT_FALSE(readAddress(std::string_view("1.2.3.4\0", 8)).value);  // a NUL would end it early
}

TEST(AddressRange, TakesRunsUpwardsWithinTheLimitAndSaysWhyNot) {
    const struct {
        const char* text;
        std::uint32_t most;
        std::uint32_t first;  // 0 and 0: refused
        std::uint32_t count;
        const char* problem;
    } cases[] = {
        {"127.0.1.1-127.0.1.200", 1000, ip(127, 0, 1, 1), 200, ""},
        {"127.0.1.7", 1000, ip(127, 0, 1, 7), 1, ""},                      // one address
        {"127.0.1.7-127.0.1.7", 1000, ip(127, 0, 1, 7), 1, ""},
        {"127.0.0.250-127.0.1.4", 1000, ip(127, 0, 0, 250), 11, ""},       // across a third number
        {"10.0.0.0-10.0.3.231", 1000, ip(10, 0, 0, 0), 1000, ""},          // exactly the limit
        {"10.0.0.0-10.0.3.232", 1000, 0, 0, "holds 1001 addresses, more than the limit of 1000"},
        {"0.0.0.0-255.255.255.254", 1000, 0, 0, "holds 4294967295 addresses, more than the limit of 1000"},
        {"127.0.1.200-127.0.1.1", 1000, 0, 0, "runs downwards: 127.0.1.1 comes before 127.0.1.200"},
        {"127.0.1.1-", 1000, 0, 0, "last address: empty"},
        {"-127.0.1.1", 1000, 0, 0, "first address: empty"},
        {"127.0.1.1-200", 1000, 0, 0, "last address: fewer than four numbers"},
        {"127.0.1.1-127.0.1.2-127.0.1.3", 1000, 0, 0, "last address: not four decimal numbers"},
        {"127.0.1.01-127.0.1.3", 1000, 0, 0, "first address: the number '01' has a leading zero"},
        {"127.0.1.1 -127.0.1.3", 1000, 0, 0, "first address: holds a space"},
        {"127.0.1.1:8000", 1000, 0, 0, "not four decimal numbers"},
        {"", 1000, 0, 0, "empty"},
    };
    for (const auto& c : cases) {
        const auto read = readAddressRange(c.text, c.most);
        // Checks that the problem starts with the expected text. An empty expectation matches any
        // problem, so the cases that are taken rely on the value checks below.
        EXPECT_EQ(read.problem.rfind(c.problem, 0), 0u) << c.text << ": " << read.problem;
        // A count of 0 marks a refused case. For those, only the absence of a value is checked.
        if (c.count == 0) {
            EXPECT_FALSE(read.value) << c.text;
            continue;
        }
        ASSERT_TRUE(read.value) << c.text << ": " << read.problem;
        EXPECT_EQ(read.value->first, c.first) << c.text;
        EXPECT_EQ(read.value->count, c.count) << c.text;
    }
    EXPECT_EQ(dottedAddress(ip(127, 0, 10, 255)), "127.0.10.255");
    EXPECT_EQ(dottedAddress(0), "0.0.0.0");
}

TEST(Integers, PortsDevicesLengthsAndInt32) {
    const struct {
        const char* text;
        std::int64_t least;
        std::int64_t most;
        bool taken;
        const char* problem;
    } cases[] = {
        {"0", 0, 255, true, ""},           {"255", 0, 255, true, ""},
        {"007", 0, 255, true, ""},         // plain decimal, not octal
        {"256", 0, 255, false, "out of range"},
        {"-1", 0, 255, false, "out of range"},
        {"-1", -5, 5, true, ""},
        {"99999999999999999999999", 0, 255, false, "out of range"},
        {"", 0, 255, false, "not a whole decimal number"},
        {"-", -5, 5, false, "not a whole decimal number"},
        {"+1", 0, 255, false, "not a whole decimal number"},
        {"0x10", 0, 255, false, "not a whole decimal number"},
        {"1e2", 0, 255, false, "not a whole decimal number"},
        {" 1", 0, 255, false, "not a whole decimal number"},
        {"1 ", 0, 255, false, "not a whole decimal number"},
        {"1.0", 0, 255, false, "not a whole decimal number"},
    };
    for (const auto& c : cases) {
        // readInteger checks only for a leading minus and ASCII digits before from_chars. So "007"
        // reads as 7, while "+1", " 1" and "1e2" fail the digit check.
        const auto read = readInteger(c.text, c.least, c.most);
        EXPECT_EQ(read.value.has_value(), c.taken) << c.text;
        EXPECT_EQ(read.problem, c.problem) << c.text;
    }

    // Ports for connecting run from 1 to 65535. The listening reader also takes 0.
    EXPECT_EQ(readPort("1").value, 1);
    EXPECT_EQ(readPort("65535").value, 65535);
    for (const char* refused : {"0", "65536", "70000", "-1"}) EXPECT_FALSE(readPort(refused).value) << refused;
    EXPECT_EQ(readListenPort("0").value, 0);  // any free port
    EXPECT_FALSE(readListenPort("65536").value);

    EXPECT_EQ(readDeviceNumber("255").value, 255);
    // 261 is refused here even though deviceByte would wrap it to 0x05. Only numbers from 0 to 255
    // pass.
    for (const char* refused : {"256", "300", "-1", "261"}) EXPECT_FALSE(readDeviceNumber(refused).value) << refused;

    EXPECT_EQ(readLength("0").value, 0);
    // The upper bound is the most argument, so a smaller limit refuses what the default takes.
    EXPECT_EQ(readLength("2147483647").value, largestLength);
    EXPECT_FALSE(readLength("2147483648").value);
    EXPECT_FALSE(readLength("2147483647", largestOneShotLength).value);  // no room for the checksum byte
    EXPECT_FALSE(readLength("-1").value);

    // The int32 minimum passes because the text is read into a 64-bit value before the range check
    // and the narrowing.
    EXPECT_EQ(readInt32("-2147483648").value, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(readInt32("73536").value, 73536);
    EXPECT_FALSE(readInt32("2147483648").value);
    EXPECT_FALSE(readInt32("4294967296").value);
}

TEST(Quoted, ShowsAnyBytesSafelyAndCutsLongText) {
    EXPECT_EQ(quoted("2x"), "'2x'");
    // Bytes outside printable ASCII become \x and two upper-case hex digits, NUL and 0xFF
    // included.
    EXPECT_EQ(quoted(std::string_view("a\0\xFF\n", 4)), "'a\\x00\\xFF\\x0A'");
    // The limit counts source characters. The full length is added only when text was cut.
    EXPECT_EQ(quoted(std::string(50, '7'), 4), "'7777'... (50 characters)");
}
