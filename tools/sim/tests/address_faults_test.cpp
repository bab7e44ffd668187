// One emulator playing a fleet on a run of loopback addresses, each address a
// device: the state it keeps per address, behaviours and faults given by
// address, as the library's calls meet them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "morlune.h"
#include "morlune_kit/lists.h"
#include "morlune_kit/values.h"
#include "morlune_sim/emulator.h"
#include "morlune_test/loopback.h"

namespace morlune::sim {
namespace {

constexpr std::size_t fleetSize = 12;

// The emulator on a probed block of addresses, port 8000 each.
struct Fleet {
    Fleet() {
        Scenario reads;
        reads.on(Scenario::anyDevice, 0x10).replyLength = 16;
        emulator.setScenario(reads);
        const std::uint32_t first = *kit::readAddress(test::freeLoopbackBlock(fleetSize)).value;
        for (std::uint32_t i = 0; i < fleetSize; ++i) {
            addresses.push_back(first + i);
            emulator.listen(text(i), 8000, Face::device);
        }
        emulator.start();
    }
    std::string text(std::size_t i) const { return kit::dottedAddress(addresses[i]); }
    AddressState state(std::size_t i) const { return emulator.addressState(addresses[i]).value(); }
    // IPsendBlack of the numbers 5 to 9 to device `device` at address i.
    int blackList(std::size_t i, std::int32_t device = 1) const {
        const kit::Bytes entries = kit::listEntries({5, 6, 7, 8, 9});
        return IPsendBlack(device, 5, entries.data(), text(i).c_str());
    }

    Emulator emulator;  // no log
    std::vector<std::uint32_t> addresses;
};

// Each address keeps what it was sent, whatever device number came with it;
// one list sent to many addresses is kept once.
TEST(AddressFleet, KeepsAStatePerAddressAndOneCopyOfAListSentToMany) {
    Fleet fleet;
    for (std::size_t i = 0; i < 4; ++i) ASSERT_EQ(fleet.blackList(i, static_cast<std::int32_t>(i % 2 + 1)), 0) << i;
    std::vector<std::uint8_t> cmd = {7, 0x10, 0, 0, 0};
    std::vector<std::uint8_t> reply(17);
    ASSERT_EQ(IPGetData(4, cmd.data(), 16, reply.data(), fleet.text(4).c_str()), 0);

    for (std::size_t i = 0; i < 4; ++i) {
        const AddressState s = fleet.state(i);
        EXPECT_EQ(s.connections, 1u) << i;
        EXPECT_EQ(s.commands, 1u) << i;
        EXPECT_EQ(s.lists, 1u) << i;
        EXPECT_EQ(s.last, Outcome::answered) << i;
        EXPECT_EQ(s.listDevice, i % 2 + 1) << i;
        ASSERT_TRUE(s.blackList) << i;
        EXPECT_EQ(s.blackList->numbers, 5u);
        EXPECT_EQ(s.blackList->lowest, 5u);
        EXPECT_EQ(s.blackList->highest, 9u);
        EXPECT_EQ(s.blackList.get(), fleet.state(0).blackList.get()) << i << ": the same list, kept twice";
    }
    EXPECT_EQ(fleet.state(4).commands, 1u);
    EXPECT_EQ(fleet.state(4).last, Outcome::answered);
    EXPECT_FALSE(fleet.state(4).blackList);
    EXPECT_EQ(fleet.state(5).connections, 0u);
    EXPECT_EQ(fleet.state(5).last, Outcome::none);
    EXPECT_FALSE(fleet.emulator.addressState(fleet.addresses.back() + 1));  // not a device

    fleet.emulator.clearRecords();
    EXPECT_EQ(fleet.state(0).lists, 0u);
    EXPECT_FALSE(fleet.state(0).blackList);
}

// A behaviour set for one address holds there alone, for every device number.
TEST(AddressFleet, BehaviourByAddressHoldsForThatAddressAlone) {
    Fleet fleet;
    Behaviour silence;
    silence.keys.fault = Fault::silence;
    silence.description = R"({"fault":"silence"})";
    fleet.emulator.setAddressBehaviour(fleet.addresses[2], Scenario::anyCode, silence);
    EXPECT_EQ(fleet.blackList(2, 1), 1);
    EXPECT_EQ(fleet.blackList(2, 9), 1);
    EXPECT_EQ(fleet.blackList(3, 1), 0);
    EXPECT_EQ(fleet.state(2).last, Outcome::silent);
    ASSERT_EQ(fleet.emulator.addressBehaviours(fleet.addresses[2]).size(), 1u);
    EXPECT_TRUE(fleet.emulator.addressBehaviours(fleet.addresses[3]).empty());
    fleet.emulator.clearAddressBehaviour(fleet.addresses[2]);
    EXPECT_EQ(fleet.blackList(2, 1), 0);
}

// Faults go to the share of the devices their seed picks, as the library
// meets them: offline refuses the connection, slow answers after the
// acknowledgement wait, a bad checksum refuses the list (and spoils a read),
// close closes; the rest serve. Taken away, the offline devices serve again.
TEST(AddressFleet, FaultsPlayOnTheDevicesTheirSeedPicks) {
    Fleet fleet;
    const std::vector<FaultSpec> specs = {*readFaultSpec("offline:25%:seed=3").value,
                                          *readFaultSpec("slow:1:seed=4:delayMs=1300").value,
                                          *readFaultSpec("badChecksum:1:seed=5").value,
                                          *readFaultSpec("close:1:seed=6").value};
    const std::vector<FaultGroup> groups = fleet.emulator.setFaults(specs);
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0].addresses.size(), 3u);
    std::map<std::uint32_t, AddressFault> given;
    for (const FaultGroup& group : groups)
        for (const std::uint32_t address : group.addresses) given[address] = group.spec.fault;
    EXPECT_EQ(given.size(), 6u);
    EXPECT_EQ(fleet.emulator.faults().size(), 4u);

    const std::map<AddressFault, int> expected = {{AddressFault::none, 0},     {AddressFault::offline, 1},
                                                  {AddressFault::slow, 1},     {AddressFault::badChecksum, 1},
                                                  {AddressFault::close, 1}};
    const std::map<AddressFault, Outcome> results = {{AddressFault::none, Outcome::answered},
                                                     {AddressFault::offline, Outcome::none},
                                                     {AddressFault::badChecksum, Outcome::refused},
                                                     {AddressFault::close, Outcome::closed}};
    for (std::size_t i = 0; i < fleetSize; ++i) {
        const auto fault = given.count(fleet.addresses[i]) ? given[fleet.addresses[i]] : AddressFault::none;
        EXPECT_EQ(fleet.state(i).fault, fault) << fleet.text(i);
        EXPECT_EQ(fleet.blackList(i), expected.at(fault)) << fleet.text(i) << " " << faultName(fault);
        const AddressState s = fleet.state(i);
        EXPECT_EQ(s.connections == 0, fault == AddressFault::offline) << fleet.text(i);
        // A slow device's answer may meet the host gone.
        if (fault != AddressFault::slow) {
            EXPECT_EQ(s.last, results.at(fault)) << fleet.text(i);
        }
        if (fault == AddressFault::badChecksum) {
            std::vector<std::uint8_t> cmd = {1, 0x10, 0, 0, 0};
            std::vector<std::uint8_t> reply(17);
            EXPECT_EQ(IPGetData(4, cmd.data(), 16, reply.data(), fleet.text(i).c_str()), 4);
        }
    }

    // The faults outlive cleared records; taken away, every device serves.
    fleet.emulator.clearRecords();
    EXPECT_EQ(fleet.state(0).fault, given.count(fleet.addresses[0]) ? given[fleet.addresses[0]] : AddressFault::none);
    EXPECT_TRUE(fleet.emulator.setFaults({}).empty());
    for (std::size_t i = 0; i < fleetSize; ++i) {
        EXPECT_EQ(fleet.blackList(i), 0) << fleet.text(i);
        EXPECT_EQ(fleet.state(i).fault, AddressFault::none);
    }

    // More than there are devices: refused, nothing changed.
    EXPECT_THROW(fleet.emulator.setFaults({*readFaultSpec("offline:13").value}), std::invalid_argument);
    EXPECT_TRUE(fleet.emulator.faults().empty());
}

}  // namespace
}  // namespace morlune::sim
