// A rollout rehearsed as an operator rehearses it: one morlune-sim program
// plays 200 devices on a run of loopback addresses, a seeded tenth of them
// offline, and morlune fleet pushes a black list to them all; then the
// offline devices come back and a run resumed from the report calls them
// alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client.h"
#include "morlune_kit/values.h"
#include "morlune_test/http_client.h"
#include "morlune_test/loopback.h"
#include "morlune_test/process.h"

using namespace morlune::clienttest;

namespace {

using morlune::clienttest::morlune;

constexpr std::uint32_t fleetSize = 200;

std::string temporary(const std::string& name) { return scratchFile("fleet_sim_" + name); }

// morlune-sim on a probed block of addresses, port 8000 each, a share of
// them offline, its control API on the first address.
struct SimFleet {
    std::unique_ptr<morlune::test::Program> program;
    std::vector<std::string> addresses;
    std::string host;  // of the control API
    std::vector<std::string> said;

    bool start(const std::string& fault) {
        const std::string first = morlune::test::freeLoopbackBlock(fleetSize);
        const std::uint32_t base = *morlune::kit::readAddress(first).value;
        const std::string range = first + "-" + morlune::kit::dottedAddress(base + fleetSize - 1);
        program = std::make_unique<morlune::test::Program>(std::vector<std::string>{
            MORLUNE_SIM, "-q", "--listen", range + ":8000", "--fault", fault, "--http", first + ":0"});
        const std::string control = "control API on http://";
        while (const auto line = program->line()) {
            said.push_back(*line);
            if (line->rfind(control, 0) != 0) continue;
            host = line->substr(control.size(), line->find('/', control.size()) - control.size());
            for (std::uint32_t i = 0; i < fleetSize; ++i) addresses.push_back(morlune::kit::dottedAddress(base + i));
            program->passThrough();
            return true;
        }
        return false;  // another program took an address after the probe
    }

    json call(const std::string& method, const std::string& target) const {
        const std::size_t colon = host.find(':');
        morlune::test::HttpConnection connection(host.substr(0, colon),
                                                 static_cast<std::uint16_t>(std::stoul(host.substr(colon + 1))));
        connection.send(morlune::test::httpRequest(method, target, host));
        const morlune::test::HttpAnswer answer = connection.answer();
        EXPECT_EQ(answer.status, 200) << method << " " << target << ": " << answer.body;
        return json::parse(answer.body, nullptr, false);
    }

    // Connections accepted so far, by address.
    std::map<std::string, int> connections() const {
        std::map<std::string, int> counts;
        const json page = call("GET", "/api/addresses?limit=1000");
        for (const json& row : page["addresses"]) counts[row["address"]] = row["connections"];
        return counts;
    }
};

TEST(FleetAgainstSim, OfflineShareFailsIsListedForRetryAndResumeCallsOnlyIt) {
    SimFleet sim;
    for (int attempt = 0; attempt < 8 && !sim.start("offline:10%:seed=7"); ++attempt) sim = SimFleet{};
    ASSERT_TRUE(sim.program) << "morlune-sim did not start";
    ASSERT_FALSE(sim.host.empty()) << "morlune-sim did not start";

    // Which devices are offline, as the API says it and as the start said it.
    const json faults = sim.call("GET", "/api/faults");
    ASSERT_EQ(faults["faults"].size(), 1u) << faults.dump();
    EXPECT_EQ(faults["devices"], fleetSize);
    const json& offlineGroup = faults["faults"][0];
    EXPECT_EQ(offlineGroup["spec"], "offline:10%:seed=7");
    const std::set<std::string> offline(offlineGroup["addresses"].begin(), offlineGroup["addresses"].end());
    ASSERT_EQ(offline.size(), 20u);
    EXPECT_NE(std::find(sim.said.begin(), sim.said.end(),
                        "fault offline:10%:seed=7: 20 of 200 devices: " + offlineGroup["runs"].get<std::string>()),
              sim.said.end());

    const std::string fleet = temporary("fleet.csv");
    {
        std::ofstream out(fleet, std::ios::binary);
        out << "address,device\n";
        for (const auto& address : sim.addresses) out << address << ",1\n";
    }
    const std::string numbers = temporary("numbers.txt");
    std::ofstream(numbers, std::ios::binary) << "1-100\n";
    const std::string report = temporary("report.json");
    const std::string retry = temporary("retry.csv");
    // The offline devices' retries wait a little, not the default seconds.
    const Outcome run = morlune({"fleet", "blacklist", "--devices", fleet, "--file", numbers, "--parallel", "50",
                                 "--backoff-ms", "50", "--report", report, "--retry-file", retry});
    EXPECT_EQ(run.status, 1) << run.out;

    const json doc = json::parse(fileText(report), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << fileText(report);
    ASSERT_EQ(doc["devices"].size(), fleetSize);
    for (const json& device : doc["devices"]) {
        const std::string address = device["address"];
        if (offline.count(address)) {
            EXPECT_EQ(device["result"], 1) << device.dump();
            EXPECT_TRUE(device["cause"].is_string()) << device.dump();
            EXPECT_EQ(device["ended"], "failed") << device.dump();
        } else {
            EXPECT_EQ(device["result"], 0) << device.dump();
            EXPECT_EQ(device["ended"], "done") << device.dump();
        }
    }

    // The retry file: the header and exactly the offline rows.
    std::istringstream rows(fileText(retry));
    std::string line;
    ASSERT_TRUE(std::getline(rows, line));
    EXPECT_EQ(line, "address,device");
    std::set<std::string> retried;
    while (std::getline(rows, line)) EXPECT_TRUE(retried.insert(line.substr(0, line.find(','))).second) << line;
    EXPECT_EQ(retried, offline);

    // Every online device took its list once; the offline ones were never
    // reached, and the emulator says what became of each.
    const auto before = sim.connections();
    ASSERT_EQ(before.size(), fleetSize);
    for (const auto& [address, count] : before) EXPECT_EQ(count, offline.count(address) ? 0 : 1) << address;
    const json summary = sim.call("GET", "/api/addresses?limit=0")["summary"];
    EXPECT_EQ(summary[0]["results"]["answered"], 180) << summary.dump();  // no fault
    EXPECT_EQ(summary[1]["results"]["none"], 20) << summary.dump();       // offline

    // Back online, the devices a resumed run calls are the offline ones alone.
    EXPECT_TRUE(sim.call("DELETE", "/api/faults")["faults"].empty());
    const std::string resumed = temporary("resumed.json");
    const Outcome again = morlune({"fleet", "blacklist", "--devices", fleet, "--file", numbers, "--parallel", "50",
                                   "--resume", report, "--report", resumed});
    EXPECT_EQ(again.status, 0) << again.out;
    const auto after = sim.connections();
    for (const auto& [address, count] : after)
        EXPECT_EQ(count, before.at(address) + (offline.count(address) ? 1 : 0)) << address;
    const json resumedDoc = json::parse(fileText(resumed), nullptr, false);
    EXPECT_EQ(resumedDoc["summary"]["ended"]["resumed"], 180) << fileText(resumed);
    EXPECT_EQ(resumedDoc["summary"]["ended"]["done"], 20) << fileText(resumed);

    EXPECT_EQ(sim.program->stop(), 0);
}

}  // namespace
