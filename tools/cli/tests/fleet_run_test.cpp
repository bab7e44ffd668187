// morlune fleet run as an operator runs it: many emulated devices, each on a
// loopback address of its own, and "offline" devices on probed addresses
// where nothing listens (refused at once). Exit statuses, the event stream,
// the report, the retry file, resuming, the failure budget and Ctrl-C.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "client.h"
#include "morlune_sim/emulator.h"
#include "morlune_test/loopback.h"
#include "results.h"

namespace sim = morlune::sim;
namespace cli = morlune::cli;
using namespace morlune::clienttest;

namespace {

// Found here before the namespace of the same name.
using morlune::clienttest::morlune;

std::string temporary(const std::string& name) { return scratchFile("fleet_" + name); }

json jsonFile(const std::string& path) { return json::parse(fileText(path), nullptr, false); }

std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> all;
    std::istringstream in(fileText(path));
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
}

// One emulated device per address on port 8000 (the one-shot port), served
// by one emulator.
struct Devices {
    explicit Devices(std::size_t count, const sim::Scenario& scenario = {}) {
        emulator.setScenario(scenario);
        for (std::size_t i = 0; i < count; ++i)
            addresses.push_back(morlune::test::listenOnFreeLoopback(
                [&](const std::string& address) { emulator.listen(address, 8000, sim::Face::device); }));
        emulator.start();
    }
    // Connections per address so far.
    std::map<std::string, std::size_t> connections() const {
        std::map<std::string, std::size_t> counts;
        for (std::size_t i = 0; i < emulator.connectionCount(); ++i) {
            const std::string local = emulator.transcript(i).local;
            ++counts[local.substr(0, local.rfind(':'))];
        }
        return counts;
    }

    sim::Emulator emulator;
    std::vector<std::string> addresses;
};

// A fleet file: a row per address, device 1, in sites north, south and east
// by turns.
struct Fleet {
    void add(const std::string& address, std::size_t at) {
        static const char* const sites[] = {"north", "south", "east"};
        rows.push_back(address + ",1," + sites[at % 3]);
    }
    std::string write(const std::string& name) const {
        const std::string path = temporary(name);
        std::ofstream out(path, std::ios::binary);
        out << "address,device,site\n";
        for (const auto& row : rows) out << row << '\n';
        return path;
    }
    std::vector<std::string> rows;
};

std::vector<json> events(const Outcome& run) {
    std::vector<json> all;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) {
        all.push_back(json::parse(line, nullptr, false));
        EXPECT_TRUE(all.back().is_object()) << "not one JSON object: " << line;
    }
    return all;
}

// What the schema published for users finds wrong with a report ("" when
// nothing).
std::string schemaProblems(const std::string& report) {
    const std::string output = temporary("schema_check.txt");
    const std::string command = std::string(MORLUNE_PYTHON) +
                                " -c 'import json, sys, jsonschema; jsonschema.validate(json.load(open(sys.argv[1])), "
                                "json.load(open(sys.argv[2])))' '" + report + "' '" MORLUNE_FLEET_SCHEMA "' > '" +
                                output + "' 2>&1";
    return std::system(command.c_str()) == 0 ? std::string() : "not valid: " + fileText(output);
}

std::map<std::string, json> byAddress(const json& report) {
    std::map<std::string, json> devices;
    for (const auto& device : report["devices"]) devices[device["address"].get<std::string>()] = device;
    return devices;
}

// Devices with a share offline: every device is in the report and the event
// stream, the offline ones failed with the single command's cause after
// their retry, the retry file holds exactly them, and a run resumed from
// the report calls only them.
TEST(Fleet, OfflineDevicesFailAreListedForRetryAndResumeCallsOnlyThem) {
    constexpr std::size_t online = 18;
    constexpr std::size_t offline = 6;
    Devices devices(online);
    std::vector<std::string> offlineAddresses;
    Fleet fleet;
    for (std::size_t i = 0, next = 0; i < online + offline; ++i) {
        const bool down = i % 4 == 3;
        const std::string address = down ? morlune::test::freeLoopbackAddress() : devices.addresses[next++];
        if (down) offlineAddresses.push_back(address);
        fleet.add(address, i);
    }
    const std::string file = fleet.write("offline.csv");
    const std::string report = temporary("offline_report.json");
    const std::string retry = temporary("offline_retry.csv");

    const Outcome run = morlune({"--json", "fleet", "blacklist", "--devices", file, "5", "9", "--parallel", "8",
                                 "--per-site", "3", "--retries", "1", "--backoff-ms", "20", "--seed", "1", "--report",
                                 report, "--retry-file", retry});
    EXPECT_EQ(run.status, 1) << run.out;

    // The event stream: one object a line, never more calls at once than the
    // caps allow, the summary last.
    const std::vector<json> stream = events(run);
    ASSERT_FALSE(stream.empty());
    std::map<std::string, int> inFlightAtSite;
    int inFlight = 0;
    std::map<std::string, std::vector<std::string>> seen;  // address: its events
    for (const json& event : stream) {
        if (!event.contains("address")) continue;
        const std::string address = event["address"];
        seen[address].push_back(event["event"]);
        const int step = event["event"] == "started" ? 1 : event["event"] == "finished" ? -1 : 0;
        inFlight += step;
        inFlightAtSite[event["site"]] += step;
        EXPECT_LE(inFlight, 8);
        EXPECT_LE(inFlightAtSite[event["site"]], 3) << event.dump();
        if (event["event"] == "retrying") {
            EXPECT_GE(event["delay_ms"].get<int>(), 15);
            EXPECT_LE(event["delay_ms"].get<int>(), 25);
        }
    }
    const json& summary = stream.back();
    EXPECT_EQ(summary["event"], "summary");
    EXPECT_EQ(summary["exit"], 1);
    EXPECT_EQ(summary["ended"]["done"], online);
    EXPECT_EQ(summary["ended"]["failed"], offline);
    EXPECT_EQ(summary["seed"], 1);
    EXPECT_EQ(summary["by_site"].size(), 3u);
    EXPECT_EQ(seen.size(), online + offline);

    // The cause in the single command's own words. Only the time tells the
    // causes of result 1 apart and each call is judged on its own: a refused
    // connection ends at once on Linux, but under Wine, as on Windows, it
    // can take the connect wait, and a loaded machine then puts one call on
    // either side of the line. So a client other than the native one must
    // use one of the single command's sayings, the native one this very one.
    const Outcome single = morlune({"--json", "blacklist", offlineAddresses[0], "--device", "1", "5", "9"});
    ASSERT_TRUE(single.doc.is_object()) << single.out;
    std::set<std::pair<json, json>> sayings;
    for (const auto cause : {cli::FailedCall::notConnected, cli::FailedCall::connectedThenFailed,
                             cli::FailedCall::cannotTell})
        sayings.insert({cli::causeMessage(cause), cli::connectionWord(cause)});
    const std::pair<json, json> singleSays{single.doc["cause"], single.doc["connection"]};
    EXPECT_TRUE(sayings.contains(singleSays)) << single.out;

    const json doc = jsonFile(report);
    ASSERT_TRUE(doc.is_object()) << fileText(report);
    EXPECT_EQ(schemaProblems(report), "");
    ASSERT_EQ(doc["devices"].size(), online + offline);
    auto entries = byAddress(doc);
    for (const auto& address : offlineAddresses) {
        const json& entry = entries[address];
        EXPECT_EQ(entry["result"], 1) << entry.dump();
        const std::pair<json, json> says{entry["cause"], entry["connection"]};
        if (otherClient()) {
            EXPECT_TRUE(sayings.contains(says)) << entry.dump();
        } else {
            EXPECT_EQ(says, singleSays) << entry.dump();
        }
        EXPECT_EQ(entry["attempts"], 2) << entry.dump();
        EXPECT_EQ(entry["ended"], "failed") << entry.dump();
        EXPECT_EQ(seen[address], (std::vector<std::string>{"started", "finished", "retrying", "started", "finished"}));
    }
    for (const auto& address : devices.addresses) {
        EXPECT_EQ(entries[address]["result"], 0) << entries[address].dump();
        EXPECT_EQ(entries[address]["attempts"], 1);
        EXPECT_EQ(entries[address]["ended"], "done");
    }
    const auto connections = devices.connections();
    for (const auto& address : devices.addresses) EXPECT_EQ(connections.at(address), 1u) << address;
    for (const auto& list : devices.emulator.blackLists())
        EXPECT_EQ(list.list.numbers, (std::vector<std::uint32_t>{5, 9}));

    // The retry file: the fleet file's header and exactly the offline rows.
    const std::vector<std::string> failed = lines(retry);
    ASSERT_EQ(failed.size(), offline + 1) << fileText(retry);
    EXPECT_EQ(failed[0], "address,device,site");
    std::set<std::string> retried;
    for (std::size_t i = 1; i < failed.size(); ++i) retried.insert(failed[i].substr(0, failed[i].find(',')));
    EXPECT_EQ(retried, std::set<std::string>(offlineAddresses.begin(), offlineAddresses.end()));

    // The offline devices come online; resumed from the report, the run calls
    // them and nothing else.
    Devices comeBack(0);
    for (const auto& address : offlineAddresses) comeBack.emulator.listen(address, 8000, sim::Face::device);
    comeBack.emulator.start();
    const std::string resumed = temporary("resumed_report.json");
    const Outcome again = morlune({"fleet", "blacklist", "--devices", file, "5", "9", "--resume", report, "--report",
                                   resumed});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(devices.connections(), connections);
    const auto calledAgain = comeBack.connections();
    EXPECT_EQ(calledAgain.size(), offline);
    for (const auto& address : offlineAddresses) EXPECT_EQ(calledAgain.at(address), 1u) << address;
    const json after = jsonFile(resumed);
    EXPECT_EQ(schemaProblems(resumed), "");
    EXPECT_EQ(after["summary"]["ended"]["resumed"], online) << fileText(resumed);
    EXPECT_EQ(after["summary"]["ended"]["done"], offline) << fileText(resumed);

    // A report of another list is not one to resume from.
    const Outcome otherList =
        morlune({"--json", "fleet", "blacklist", "--devices", file, "5", "10", "--resume", report});
    if (refused(otherList, 64, "another list")) {
        EXPECT_EQ(otherList.doc["option"], "--resume");
    }
}

// The failure budget, as a share of the fleet: once that many devices have
// failed, no more start; the rest are recorded as skipped, never tried.
TEST(Fleet, FailureBudgetStopsStartingDevices) {
    Fleet fleet;
    for (std::size_t i = 0; i < 12; ++i) fleet.add(morlune::test::freeLoopbackAddress(), i);
    const std::string file = fleet.write("budget.csv");
    const std::string report = temporary("budget_report.json");
    const std::string retry = temporary("budget_retry.csv");
    const Outcome run = morlune({"fleet", "write", "--devices", file, "--cmd", "01 20 00 00", "--data", "DEADBEEF",
                                 "--parallel", "1", "--retries", "0", "--max-failures", "25%", "--report", report,
                                 "--retry-file", retry});
    EXPECT_EQ(run.status, 2) << run.out;
    const json doc = jsonFile(report);
    ASSERT_TRUE(doc.is_object()) << fileText(report);
    EXPECT_EQ(schemaProblems(report), "");
    EXPECT_EQ(doc["summary"]["ended"]["failed"], 3);
    EXPECT_EQ(doc["summary"]["ended"]["skipped"], 9);
    EXPECT_EQ(doc["summary"]["stopped"], "failure budget");
    for (const auto& device : doc["devices"]) {
        if (device["ended"] != "skipped") continue;
        EXPECT_TRUE(device["result"].is_null()) << device.dump();
        EXPECT_EQ(device["attempts"], 0) << device.dump();
    }
    EXPECT_EQ(lines(retry).size(), 13u);  // the header and every device that did not succeed
}

// A reader of the event stream that goes away (`| head -1`) ends neither
// the run nor its report.
TEST(Fleet, ReportIsWrittenWhenTheOutputIsNoLongerRead) {
    Devices devices(4);
    Fleet fleet;
    for (std::size_t i = 0; i < devices.addresses.size(); ++i) fleet.add(devices.addresses[i], i);
    const std::string file = fleet.write("unread.csv");
    const std::string report = temporary("unread_report.json");
    Running client({"--json", "fleet", "blacklist", "--devices", file, "1", "2", "3", "--parallel", "1", "--report",
                    report});
    std::string first;
    ASSERT_TRUE(client.line(first));
    client.closeOutput();
    EXPECT_EQ(client.finish(), 0);
    const json doc = jsonFile(report);
    ASSERT_TRUE(doc.is_object()) << fileText(report);
    EXPECT_EQ(doc["devices"].size(), 4u);
    EXPECT_EQ(doc["summary"]["ended"]["done"], 4) << doc["summary"].dump();
}

// Ctrl-C: no device starts after it, the calls in flight end and are
// recorded, the rest are interrupted; a second Ctrl-C abandons the calls in
// flight. Either way the report is written and the status is 130. The
// list goes in 3 paced chunks (about 3.9 s) and the devices close 300 ms
// after it instead of acknowledging, so each call is in flight for over 4 s,
// a wide margin for the Ctrl-C to arrive, and then fails without a retry:
// the time says the device had the list. The Ctrl-C goes to the client's
// process group, as a console's reaches every program attached to it: under
// Wine an i686 client runs as a child of the loader's start.exe.
TEST(Fleet, InterruptStopsStartingAndAbandonsOnTheSecond) {
    sim::Scenario scenario;
    sim::Reaction closing;
    closing.delay = std::chrono::milliseconds(300);
    closing.fault = sim::Fault::close;
    scenario.set(sim::Scenario::anyDevice, 0xA5, closing);
    Devices devices(9, scenario);
    Fleet fleet;
    for (std::size_t i = 0; i < devices.addresses.size(); ++i) fleet.add(devices.addresses[i], i);
    const std::string file = fleet.write("interrupt.csv");

    for (const int interrupts : {1, 2}) {
        const std::string report = temporary("interrupt_report_" + std::to_string(interrupts) + ".json");
        Running client({"--json", "fleet", "blacklist", "--devices", file, "1", "23900", "--parallel", "3", "--report",
                        report});
        std::string line;
        std::size_t started = 0;
        while (client.line(line)) {
            const json event = json::parse(line, nullptr, false);
            if (event["event"] == "started" && ++started == 3) client.interrupt();
            if (event["event"] == "stopped" && interrupts == 2 && event["reason"] == "interrupted") client.interrupt();
        }
        EXPECT_EQ(client.finish(), 130);
        const json doc = jsonFile(report);
        ASSERT_TRUE(doc.is_object()) << fileText(report);
        EXPECT_EQ(schemaProblems(report), "");
        EXPECT_EQ(doc["devices"].size(), 9u);
        const json& ended = doc["summary"]["ended"];
        EXPECT_EQ(ended["interrupted"], 6) << ended.dump();
        if (interrupts == 1) {
            EXPECT_EQ(ended["failed"], 3) << ended.dump();
        } else {
            EXPECT_EQ(ended["abandoned"], 3) << ended.dump();
        }
        EXPECT_EQ(doc["summary"]["stopped"], "interrupted");
    }
}

// Every row is checked before anything is sent: a refusal names the line
// (both lines for a repeated device), status 64; 66 for a file that cannot
// be read.
TEST(Fleet, FleetFilesAreCheckedBeforeAnythingIsSent) {
    Devices devices(1);
    const std::string& good = devices.addresses[0];
    const struct {
        std::string contents;
        int status;
        std::uint64_t line;
        std::string inMessage;
    } cases[] = {
        {"address,device\n" + good + ",1\n127.1,1\n", 64, 3, "line 3: address"},  // inet_addr: 127.0.0.1
        {"address,device\n" + good + ",1\n\n" + good + ",300\n", 64, 4, "line 4: device: '300'"},
        {"address,device\n" + good + ",1\n" + good + ",2\n" + good + ",1\n", 64, 4, "lines 2 and 4: the same device"},
        {"address,colour\n" + good + ",red\n", 64, 1, "unknown column 'colour'"},
        {"address\n" + good + "\n", 64, 2, "no device number"},
    };
    for (const auto& c : cases) {
        const std::string file = temporary("refused.csv");
        std::ofstream(file, std::ios::binary) << c.contents;
        const Outcome run = morlune({"--json", "fleet", "blacklist", "--devices", file, "5"});
        if (!refused(run, c.status, c.contents)) continue;
        EXPECT_EQ(run.doc["command"], "fleet");
        EXPECT_EQ(run.doc["line"], c.line) << run.out;
        EXPECT_NE(run.doc["message"].get<std::string>().find(c.inMessage), std::string::npos) << run.out;
    }
    refused(morlune({"--json", "fleet", "blacklist", "--devices", "/nonexistent/fleet.csv", "5"}), 66, "missing");
    EXPECT_EQ(devices.emulator.connectionCount(), 0u);
}

}  // namespace
