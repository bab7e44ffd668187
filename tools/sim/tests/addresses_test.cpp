// The emulator as a fleet, as tables: listen ranges, fault specs, and the
// seeded pick of the devices that get each fault.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "morlune_sim/addresses.h"

namespace morlune::sim {
namespace {

// Packs four octets into one 32-bit address, the first octet highest: ip(127, 0, 1, 1) is
// 0x7F000101, so consecutive addresses are consecutive integers.
constexpr std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

TEST(ListenRange, TakesAddressesRunsAndPorts) {
    const struct {
        const char* text;
        // Zero marks a text that must be refused; the remaining fields then go unchecked.
        std::uint32_t first;  // 0: refused
        std::uint32_t count;
        std::uint16_t port;
        const char* problem;
    } cases[] = {
        {"127.0.1.1-127.0.1.200:8000", ip(127, 0, 1, 1), 200, 8000, ""},
        {"127.0.1.1-127.0.1.200", ip(127, 0, 1, 1), 200, 8000, ""},
        {"127.0.0.5:9000", ip(127, 0, 0, 5), 1, 9000, ""},
        {"127.0.0.5", ip(127, 0, 0, 5), 1, 8000, ""},
        {"127.0.0.5:0", ip(127, 0, 0, 5), 1, 0, ""},  // any free port
        {"127.0.0.1-127.0.64.0:8000", ip(127, 0, 0, 1), 16384, 8000, ""},
        {"127.0.0.1-127.0.64.1:8000", 0, 0, 0, "holds 16385 addresses, more than the limit of 16384"},
        {"127.0.1.200-127.0.1.1:8000", 0, 0, 0, "runs downwards: 127.0.1.1 comes before 127.0.1.200"},
        {"127.0.1.1-127.0.1.3:0", 0, 0, 0, "port 0 takes any free port"},
        {"127.0.1.1-127.0.1.3:65536", 0, 0, 0, "port: out of range"},
        {"127.0.1.1:", 0, 0, 0, "port: not a whole decimal number"},
        {"127.0.1.1-127.0.1.3:80:80", 0, 0, 0, "last address: not four decimal numbers"},
        {"localhost:8000", 0, 0, 0, "not four decimal numbers"},
    };
    // rfind(prefix, 0) == 0 checks that the problem starts with the expected text; an empty
    // expected text matches any problem, so accepted cases are judged by their value alone.
    for (const auto& c : cases) {
        const auto read = readListenRange(c.text);
        EXPECT_EQ(read.problem.rfind(c.problem, 0), 0u) << c.text << ": " << read.problem;
        if (c.first == 0) {
            EXPECT_FALSE(read.value) << c.text;
            continue;
        }
        ASSERT_TRUE(read.value) << c.text << ": " << read.problem;
        EXPECT_EQ(read.value->first, c.first) << c.text;
        EXPECT_EQ(read.value->count, c.count) << c.text;
        EXPECT_EQ(read.value->port, c.port) << c.text;
    }
    // addresses() drops the port, and a one-address range is named without a dash.
    EXPECT_EQ(readListenRange("127.0.1.1-127.0.1.200:8000").value->addresses(), "127.0.1.1-127.0.1.200");
    EXPECT_EQ(readListenRange("127.0.1.1:8000").value->addresses(), "127.0.1.1");
}

TEST(AddressRuns, NamesConsecutiveAddressesAsRuns) {
    EXPECT_EQ(addressRuns({}), "");
    EXPECT_EQ(addressRuns({ip(127, 0, 1, 1)}), "127.0.1.1");
    EXPECT_EQ(addressRuns({ip(127, 0, 1, 1), ip(127, 0, 1, 2), ip(127, 0, 1, 3), ip(127, 0, 1, 5), ip(127, 0, 1, 255),
                           ip(127, 0, 2, 0)}),
              "127.0.1.1-127.0.1.3, 127.0.1.5, 127.0.1.255-127.0.2.0");
}

// A share without % is a device count, up to 16384. A delay left out reads as 1500 ms, and delayMs
// is refused on offline. Each option may appear at most once.
TEST(FaultSpec, ReadsEachFaultWithItsShareSeedAndDelay) {
    const struct {
        const char* text;
        // AddressFault::none marks a text that must be refused.
        AddressFault fault;  // none: refused
        std::uint32_t amount;
        bool percent;
        bool seeded;
        std::uint64_t seed;
        long long delayMs;
        const char* problem;
    } cases[] = {
        {"offline:10%:seed=7", AddressFault::offline, 10, true, true, 7, 1500, ""},
        {"slow:25:delayMs=2500", AddressFault::slow, 25, false, false, 0, 2500, ""},
        {"slow:5%:delayMs=0:seed=1", AddressFault::slow, 5, true, true, 1, 0, ""},
        {"badChecksum:100%", AddressFault::badChecksum, 100, true, false, 0, 1500, ""},
        {"close:0", AddressFault::close, 0, false, false, 0, 1500, ""},
        {"sleepy:10%", AddressFault::none, 0, false, false, 0, 0, "fault 'sleepy': expected offline, slow"},
        {"none:10%", AddressFault::none, 0, false, false, 0, 0, "fault 'none': expected"},
        {"offline", AddressFault::none, 0, false, false, 0, 0, "no share"},
        {"offline:101%", AddressFault::none, 0, false, false, 0, 0, "share '101%': out of range"},
        {"offline:10 %", AddressFault::none, 0, false, false, 0, 0, "share '10 %': not a whole decimal number"},
        {"offline:-1", AddressFault::none, 0, false, false, 0, 0, "share '-1': out of range"},
        {"offline:16385", AddressFault::none, 0, false, false, 0, 0, "share '16385': out of range"},
        {"offline:10%:seed=-1", AddressFault::none, 0, false, false, 0, 0, "seed '-1': out of range"},
        {"offline:10%:seed=1:seed=2", AddressFault::none, 0, false, false, 0, 0, "'seed=2': expected seed=N, each once"},
        {"offline:10%:delayMs=5", AddressFault::none, 0, false, false, 0, 0, "'delayMs=5': expected seed=N"},
        {"slow:10%:delayMs=3600001", AddressFault::none, 0, false, false, 0, 0, "delayMs '3600001': out of range"},
        {"slow:10%:", AddressFault::none, 0, false, false, 0, 0, "'': expected seed=N or delayMs=N"},
    };
    // Each accepted spec must also survive a round trip: text() read back gives a spec whose
    // text() is the same.
    for (const auto& c : cases) {
        const auto read = readFaultSpec(c.text);
        EXPECT_EQ(read.problem.rfind(c.problem, 0), 0u) << c.text << ": " << read.problem;
        if (c.fault == AddressFault::none) {
            EXPECT_FALSE(read.value) << c.text;
            continue;
        }
        ASSERT_TRUE(read.value) << c.text << ": " << read.problem;
        const FaultSpec& spec = *read.value;
        EXPECT_EQ(spec.fault, c.fault) << c.text;
        EXPECT_EQ(spec.amount, c.amount) << c.text;
        EXPECT_EQ(spec.percent, c.percent) << c.text;
        EXPECT_EQ(spec.seeded, c.seeded) << c.text;
        EXPECT_EQ(spec.seed, c.seed) << c.text;
        EXPECT_EQ(spec.delay.count(), c.delayMs) << c.text;
        // What it says of itself reads back the same.
        const auto again = readFaultSpec(spec.text());
        ASSERT_TRUE(again.value) << spec.text();
        EXPECT_EQ(again.value->text(), spec.text());
    }
}

// Counts round half up: 15% of 7 is 1.05, which gives 1; 50% of 3 is 1.5, which gives 2. An
// absolute count is taken as it stands.
TEST(FaultSpec, CountsItsShareToTheNearestDevice) {
    const struct {
        const char* text;
        std::size_t devices;
        std::uint32_t count;
    } cases[] = {
        {"offline:10%", 200, 20}, {"offline:10%", 1000, 100}, {"offline:15%", 7, 1},  // 1.05
        {"offline:50%", 3, 2},                                                       // 1.5, half up
        {"offline:0%", 1000, 0},  {"offline:100%", 9, 9},     {"offline:25", 1000, 25},
    };
    for (const auto& c : cases) EXPECT_EQ(readFaultSpec(c.text).value->countOf(c.devices), c.count) << c.text;
}

std::vector<std::uint32_t> fleet(std::uint32_t count) {
    std::vector<std::uint32_t> devices;
    for (std::uint32_t i = 0; i < count; ++i) devices.push_back(ip(127, 0, 1, 1) + i);
    return devices;
}

// Dereferences the value unchecked, so it may only be given texts that parse.
FaultSpec spec(const char* text) { return *readFaultSpec(text).value; }

// The same seed picks the same devices on every run and every build; specs
// pick apart from each other, each its own count.
TEST(PickFaulty, PicksEachShareBySeedApartFromTheOthers) {
    // With 200 devices, 10% picks 20, 5% picks 10 and the count 3 picks 3.
    const auto devices = fleet(200);
    const std::vector<FaultSpec> specs = {spec("offline:10%:seed=7"), spec("slow:5%:seed=7"), spec("close:3:seed=1")};
    const auto picks = pickFaulty(specs, devices);
    ASSERT_EQ(picks.size(), 3u);
    EXPECT_EQ(picks[0].size(), 20u);
    EXPECT_EQ(picks[1].size(), 10u);
    EXPECT_EQ(picks[2].size(), 3u);
    // No address may fall in two picks, even for two specs with the same seed 7, and each pick
    // must come back sorted.
    std::set<std::uint32_t> all;
    for (const auto& pick : picks) {
        EXPECT_TRUE(std::is_sorted(pick.begin(), pick.end()));
        for (const std::uint32_t address : pick) {
            EXPECT_TRUE(all.insert(address).second) << "picked twice";
            EXPECT_TRUE(address >= devices.front() && address <= devices.back());
        }
    }
    // Picking again with the same specs must give equal picks, while another seed must give
    // another pick.
    EXPECT_EQ(pickFaulty(specs, devices), picks);
    EXPECT_NE(pickFaulty({spec("offline:10%:seed=8")}, devices)[0], picks[0]);
    // Pinned, so that a rehearsal repeats with another build of the emulator.
    EXPECT_EQ(addressRuns(pickFaulty({spec("offline:3:seed=7")}, fleet(10))[0]), "127.0.1.1, 127.0.1.5, 127.0.1.8");

    // 0% picks nothing; 100% picks every device, sorted, so it equals the device list.
    EXPECT_TRUE(pickFaulty({spec("offline:0%:seed=1")}, devices)[0].empty());
    EXPECT_EQ(pickFaulty({spec("offline:100%:seed=1")}, devices)[0], devices);
    // Shares that together exceed the fleet throw: 60% + 50% of 200 is 120 + 100 = 220 devices. A
    // single count of 201 also exceeds the 200 devices.
    EXPECT_THROW(pickFaulty({spec("offline:60%:seed=1"), spec("slow:50%:seed=1")}, devices), std::invalid_argument);
    EXPECT_THROW(pickFaulty({spec("offline:201:seed=1")}, devices), std::invalid_argument);
}

}  // namespace
}  // namespace morlune::sim
