// morlune fleet's pure parts as tables: the fleet file, the scheduler under
// its caps, retry delays and their jitter, the failure budget, which results
// are retried, the summary, and the report a run resumes from.
#include <gtest/gtest.h>

#include <set>

#include "fleet_json.h"
#include "fleet_plan.h"

using namespace morlune::cli;
using namespace morlune::cli::fleet;

namespace {

RowDefaults defaultsFor(Operation operation, std::optional<std::uint8_t> device = std::nullopt,
                        std::optional<std::uint16_t> port = std::nullopt) {
    RowDefaults defaults;
    defaults.operation = operation;
    defaults.device = device;
    defaults.port = port;
    return defaults;
}

std::vector<Row> rowsAt(std::initializer_list<std::pair<const char*, const char*>> addressesAndSites) {
    std::vector<Row> rows;
    for (const auto& [address, site] : addressesAndSites) {
        Row row;
        row.line = rows.size() + 2;
        row.address = address;
        row.site = site;
        rows.push_back(row);
    }
    return rows;
}

// Takes every row that may start now.
std::vector<std::size_t> startAll(Scheduler& schedule, std::int64_t nowMs) {
    std::vector<std::size_t> started;
    while (const auto row = schedule.next(nowMs)) started.push_back(*row);
    return started;
}

}  // namespace

TEST(FleetFile, ReadsColumnsInAnyOrderWithQuotesAndDefaults) {
    const std::string text =
        "\xEF\xBB\xBFsite, port ,address,device\r\n"
        "\"Depot, North\",9000,127.0.0.2,7\r\n"
        "\r\n"
        "  ,  , 127.0.0.3 ,\r\n"
        "\"say \"\"hi\"\"\",9001,127.0.0.2,7";  // the same device on another port; no line end
    const FleetFile file = readFleetFile(text, "fleet.csv", defaultsFor(Operation::presence, 5, 8001));
    EXPECT_EQ(file.header, "site, port ,address,device");
    ASSERT_EQ(file.rows.size(), 3u);
    EXPECT_EQ(file.rows[0].site, "Depot, North");
    EXPECT_EQ(file.rows[0].port, 9000);
    EXPECT_EQ(file.rows[0].device, 7);
    EXPECT_EQ(file.rows[0].line, 2u);
    EXPECT_EQ(file.rows[0].text, "\"Depot, North\",9000,127.0.0.2,7");
    // Empty fields take the defaults.
    EXPECT_EQ(file.rows[1].line, 4u);
    EXPECT_EQ(file.rows[1].address, "127.0.0.3");
    EXPECT_EQ(file.rows[1].device, 5);
    EXPECT_EQ(file.rows[1].port, 8001);
    EXPECT_EQ(file.rows[1].site, "");
    EXPECT_EQ(file.rows[2].site, "say \"hi\"");

    // The one-shot calls go to port 8000 whatever the port column says, so
    // two rows that differ only there are the same device.
    const FleetFile oneShot =
        readFleetFile("address,device,port\n127.0.0.2,1,9000\n127.0.0.2,2,9000\n", "f", defaultsFor(Operation::write));
    EXPECT_EQ(oneShot.rows[0].port, 8000);
    EXPECT_THROW(readFleetFile("address,device,port\n127.0.0.2,1,9000\n127.0.0.2,1,9001\n", "f",
                               defaultsFor(Operation::blackList)),
                 Refusal);
}

TEST(FleetFile, RefusalsNameTheLine) {
    const struct {
        std::string text;
        Operation operation;
        std::uint64_t line;
        std::string message;
    } cases[] = {
        {"", Operation::blackList, 1, "f.csv, line 1: no header line"},
        {"\n\n", Operation::blackList, 1, "f.csv, line 1: no header line"},
        {"address,device\n", Operation::blackList, 1, "f.csv, line 1: no devices after the header"},
        {"address,colour\n127.0.0.2,red\n", Operation::blackList, 1, "f.csv, line 1: unknown column 'colour'"},
        {"Address,device\n", Operation::blackList, 1, "f.csv, line 1: unknown column 'Address'"},
        {"device,site\n1,a\n", Operation::blackList, 1, "f.csv, line 1: no address column"},
        {"address,site,site\n", Operation::blackList, 1, "f.csv, line 1: the column site twice"},
        {"address,device\n127.0.0.2,1\n127.0.0.3\n", Operation::blackList, 3,
         "f.csv, line 3: 1 field, and the header names 2"},
        {"address,device\n127.0.0.2,1,x\n", Operation::blackList, 2, "f.csv, line 2: 3 fields, and the header names 2"},
        {"address,device\n127.1,1\n", Operation::blackList, 2, "f.csv, line 2: address: '127.1': "},
        {"address,device\n010.0.0.1,1\n", Operation::blackList, 2, "f.csv, line 2: address: '010.0.0.1': "},
        {"address,device\n127.0.0.2,256\n", Operation::blackList, 2, "f.csv, line 2: device: '256': out of range"},
        {"address,device\n127.0.0.2,-1\n", Operation::blackList, 2, "f.csv, line 2: device: '-1': "},
        {"address,device\n127.0.0.2,\n", Operation::blackList, 2, "f.csv, line 2: no device number"},
        {"address,device\n127.0.0.2,1\n", Operation::presence, 2, "f.csv, line 2: no port"},
        {"address,device,port\n127.0.0.2,1,70000\n", Operation::presence, 2, "f.csv, line 2: port: '70000': "},
        {"address,device,port\n127.0.0.2,1,0\n", Operation::blackList, 2, "f.csv, line 2: port: '0': "},
        {"address,device,site\n127.0.0.2,1,\"north\n", Operation::blackList, 2, "f.csv, line 2: a quoted field is not closed"},
        {"address,device,site\n127.0.0.2,1,no\"rth\n", Operation::blackList, 2, "f.csv, line 2: a quote inside a field"},
        {"address,device,site\n127.0.0.2,1,\"a\"b\n", Operation::blackList, 2, "f.csv, line 2: text after a quoted field"},
        {"address,device\n127.0.0.2,1\n127.0.0.3,1\n\n127.0.0.2,001\n", Operation::blackList, 5,
         "f.csv, lines 2 and 5: the same device twice (127.0.0.2, device 1)"},
        {"address,device,port\n127.0.0.2,1,9000\n127.0.0.2,1,9000\n", Operation::presence, 3,
         "f.csv, lines 2 and 3: the same device twice (127.0.0.2, device 1, port 9000)"},
    };
    for (const auto& c : cases) {
        try {
            readFleetFile(c.text, "f.csv", defaultsFor(c.operation));
            ADD_FAILURE() << "not refused: " << c.text;
        } catch (const Refusal& refusal) {
            EXPECT_EQ(refusal.status, exitUsage) << c.text;
            EXPECT_EQ(refusal.line, c.line) << c.text;
            EXPECT_EQ(refusal.option, "--devices");
            EXPECT_NE(std::string(refusal.what()).find(c.message), std::string::npos)
                << refusal.what() << "\n  expected: " << c.message;
        }
    }
}

// The caps: --parallel at once, --per-site at once per site (rows without a
// site are under none), one call at a time per address; the file's order.
TEST(Scheduler, StartsRowsInOrderUnderTheCaps) {
    const auto rows = rowsAt({{"127.0.0.2", "a"},
                              {"127.0.0.3", "a"},
                              {"127.0.0.4", "a"},
                              {"127.0.0.5", "b"},
                              {"127.0.0.2", "b"},  // the first row's address
                              {"127.0.0.6", ""},
                              {"127.0.0.7", ""}});
    const struct {
        Limits limits;
        std::vector<std::size_t> first;  // what starts at once
    } cases[] = {
        {{16, 0}, {0, 1, 2, 3, 5, 6}},  // row 4 waits for row 0's address
        {{3, 0}, {0, 1, 2}},
        {{16, 1}, {0, 3, 5, 6}},
        {{16, 2}, {0, 1, 3, 5, 6}},
        {{4, 1}, {0, 3, 5, 6}},
    };
    for (const auto& c : cases) {
        Scheduler schedule(rows, c.limits);
        EXPECT_EQ(startAll(schedule, 0), c.first) << c.limits.parallel << " at once, " << c.limits.perSite << " per site";
        EXPECT_EQ(schedule.running(), c.first.size());
    }

    // As calls return, the next rows the caps allow start.
    Scheduler schedule(rows, {16, 1});
    startAll(schedule, 0);
    schedule.returned(0);  // site a and address 127.0.0.2 free again
    EXPECT_EQ(startAll(schedule, 0), (std::vector<std::size_t>{1}));
    schedule.returned(3);  // site b free: row 4's address is free too
    EXPECT_EQ(startAll(schedule, 0), (std::vector<std::size_t>{4}));
    for (const std::size_t row : {1, 4, 5, 6}) schedule.returned(row);
    EXPECT_EQ(startAll(schedule, 0), (std::vector<std::size_t>{2}));
    schedule.returned(2);
    EXPECT_TRUE(schedule.over());
}

TEST(Scheduler, RetriesWaitForTheirTimeThenGoFirst) {
    const auto rows = rowsAt({{"127.0.0.2", ""}, {"127.0.0.3", ""}, {"127.0.0.4", ""}, {"127.0.0.5", ""}});
    Scheduler schedule(rows, {1, 0});
    schedule.leaveOut(3);  // done in an earlier run
    EXPECT_EQ(schedule.next(0), 0u);
    schedule.returned(0);
    schedule.retryAt(0, 100);
    EXPECT_EQ(schedule.nextDue(), 100);
    EXPECT_EQ(schedule.next(50), 1u);  // the retry is not due: the next row
    EXPECT_EQ(schedule.next(150), std::nullopt);  // one at a time
    schedule.returned(1);
    EXPECT_EQ(schedule.next(150), 0u);  // the due retry before row 2
    schedule.returned(0);
    schedule.retryAt(0, 300);
    EXPECT_EQ(schedule.next(160), 2u);
    schedule.returned(2);
    EXPECT_FALSE(schedule.over());  // row 0 waits
    EXPECT_EQ(schedule.waiting(), 1u);

    // Stopping hands back what had not ended: the waiting retry and the rows
    // never started, not the one left out.
    Scheduler stopped(rows, {1, 0});
    stopped.leaveOut(3);
    EXPECT_EQ(stopped.next(0), 0u);
    stopped.returned(0);
    stopped.retryAt(0, 100);
    EXPECT_EQ(stopped.next(0), 1u);
    EXPECT_EQ(stopped.stop(), (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(stopped.next(1000), std::nullopt);
    EXPECT_FALSE(stopped.over());  // row 1 is still running
    stopped.returned(1);
    EXPECT_TRUE(stopped.over());
}

// Doubling from --backoff-ms, with a jitter of a quarter either way drawn
// from the seed, the line and the retry: the same every run.
TEST(RetryDelay, DoublesWithSeededJitter) {
    const struct {
        std::int64_t first;
        int retry;
        std::int64_t nominal;
    } cases[] = {
        {1000, 1, 1000},
        {1000, 2, 2000},
        {1000, 5, 16000},
        {0, 3, 0},
        {2000, 40, 3600 * 1000},  // capped at an hour
        {3600 * 1000, 2, 3600 * 1000},
    };
    for (const auto& c : cases) {
        for (std::uint64_t line = 2; line < 50; ++line) {
            const std::int64_t delay = retryDelayMs(c.first, c.retry, 7, line);
            EXPECT_GE(delay, c.nominal * 3 / 4) << c.first << " ms, retry " << c.retry;
            EXPECT_LE(delay, c.nominal * 5 / 4) << c.first << " ms, retry " << c.retry;
            EXPECT_EQ(delay, retryDelayMs(c.first, c.retry, 7, line));
        }
    }
    // The jitter spreads the devices out, and another seed draws other delays.
    std::set<std::int64_t> spread;
    std::size_t sameUnderAnotherSeed = 0;
    for (std::uint64_t line = 2; line < 102; ++line) {
        spread.insert(retryDelayMs(10000, 1, 7, line));
        sameUnderAnotherSeed += retryDelayMs(10000, 1, 7, line) == retryDelayMs(10000, 1, 8, line);
    }
    EXPECT_GT(spread.size(), 90u);
    EXPECT_LT(sameUnderAnotherSeed, 5u);
    EXPECT_NE(retryDelayMs(10000, 1, 7, 2), retryDelayMs(10000, 2, 7, 2) / 2);
}

TEST(FailureBudget, CountOrShareOfTheFleet) {
    const struct {
        MaxFailures most;
        std::uint64_t devices;
        std::uint64_t limit;
    } cases[] = {
        {{5, false}, 1000, 5},
        {{5, false}, 2, 5},
        {{10, true}, 1000, 100},
        {{10, true}, 25, 3},  // 2.5 rounds up
        {{1, true}, 10, 1},   // never below one device
        {{100, true}, 40, 40},
        {{50, true}, 3, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureLimit(c.most, c.devices), c.limit)
            << c.most.value << (c.most.percent ? "%" : "") << " of " << c.devices;
}

// Reads and presence queries change nothing, so all but a wrong whole answer
// is retried; writes and black lists only when nothing reached the device
// whole.
TEST(Retry, OfflineAndBrokenOffOnly) {
    const auto attempt = [](std::optional<std::int32_t> result, std::optional<FailedCall> resultOne = std::nullopt) {
        Attempt a;
        a.result = result;
        a.resultOne = resultOne;
        return a;
    };
    const struct {
        Operation operation;
        Attempt attempt;
        bool retried;
    } cases[] = {
        {Operation::read, attempt(0), false},
        {Operation::read, attempt(1), true},  // no connection
        {Operation::read, attempt(2), true},  // not sent whole, or nothing came back
        {Operation::read, attempt(3), true},  // the reply broke off
        {Operation::read, attempt(4), false}, // a whole reply, wrong checksum
        {Operation::write, attempt(1, FailedCall::notConnected), true},
        {Operation::write, attempt(1, FailedCall::cannotTell), true},
        {Operation::write, attempt(1, FailedCall::connectedThenFailed), false},  // the device took it and closed
        {Operation::write, attempt(2), true},
        {Operation::write, attempt(3), false},  // no answer to the whole block
        {Operation::write, attempt(4), false},
        {Operation::blackList, attempt(1, FailedCall::notConnected), true},
        {Operation::blackList, attempt(1, FailedCall::cannotTell), true},
        {Operation::blackList, attempt(1, FailedCall::connectedThenFailed), false},
        {Operation::blackList, attempt(2), true},
        {Operation::blackList, attempt(0), false},
        {Operation::presence, attempt(std::nullopt), true},  // the held connection did not open
        {Operation::presence, attempt(-1), true},
        {Operation::presence, attempt(3), true},
        {Operation::presence, attempt(0), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(worthRetrying(c.operation, c.attempt), c.retried)
            << operationName(c.operation) << " " << (c.attempt.result ? std::to_string(*c.attempt.result) : "none");

    // The cause in the single commands' words.
    EXPECT_EQ(causeOf(Operation::blackList, attempt(1, FailedCall::notConnected)),
              causeMessage(FailedCall::notConnected));
    EXPECT_EQ(connectionOf(Operation::blackList, attempt(1, FailedCall::cannotTell)), "unknown");
    EXPECT_EQ(causeOf(Operation::read, attempt(1)), resultMessage(Operation::read, 1));
    EXPECT_EQ(connectionOf(Operation::read, attempt(1)), "none");
    EXPECT_EQ(causeOf(Operation::presence, attempt(std::nullopt)), notConnectedMessage());
    EXPECT_EQ(connectionOf(Operation::presence, attempt(3)), "");
}

TEST(Report, SummaryByResultSiteAndExitStatus) {
    const auto rows = rowsAt({{"127.0.0.2", "north"}, {"127.0.0.3", ""}, {"127.0.0.4", "north"}, {"127.0.0.5", "south"}});
    const auto record = [](Ended ended, std::optional<std::int32_t> result, std::optional<FailedCall> resultOne = {}) {
        Record r;
        r.ended = ended;
        if (result || ended == Ended::failed) {
            r.last.emplace();
            r.last->result = result;
            r.last->resultOne = resultOne;
            r.attempts = 1;
        }
        return r;
    };
    const std::vector<Record> records = {
        record(Ended::done, 0),
        record(Ended::failed, 1, FailedCall::notConnected),
        record(Ended::failed, 1, FailedCall::connectedThenFailed),
        record(Ended::skipped, std::nullopt),
    };
    const Summary summary = summarize(Operation::blackList, rows, records, Stop::budget);
    EXPECT_EQ(summary.exit, 2);
    ASSERT_EQ(summary.byResult.size(), 4u);
    EXPECT_EQ(summary.byResult[0].result, 0);
    EXPECT_EQ(summary.byResult[1].result, 1);  // two causes of a result 1, apart
    EXPECT_EQ(summary.byResult[2].result, 1);
    EXPECT_NE(summary.byResult[1].cause, summary.byResult[2].cause);
    EXPECT_EQ(summary.byResult[3].result, std::nullopt);  // never tried, last
    EXPECT_EQ(summary.byResult[3].cause, "");
    ASSERT_EQ(summary.bySite.size(), 3u);
    EXPECT_EQ(summary.bySite[0].site, "north");
    EXPECT_EQ(summary.bySite[0].devices, 2u);
    EXPECT_EQ(summary.bySite[0].ended[static_cast<std::size_t>(Ended::failed)], 1u);
    EXPECT_EQ(summary.bySite[1].site, "south");
    EXPECT_EQ(summary.bySite[2].site, std::nullopt);  // the rows without a site, last

    const auto exitOf = [&](std::vector<Ended> endings, Stop stopped) {
        std::vector<Record> some;
        for (const Ended ended : endings) some.push_back(record(ended, ended == Ended::done ? std::optional(0) : std::nullopt));
        return summarize(Operation::read, std::vector<Row>(rows.begin(), rows.begin() + endings.size()), some, stopped).exit;
    };
    EXPECT_EQ(exitOf({Ended::done, Ended::resumed}, Stop::none), 0);
    EXPECT_EQ(exitOf({Ended::done, Ended::failed}, Stop::none), 1);
    EXPECT_EQ(exitOf({Ended::failed, Ended::skipped}, Stop::budget), 2);
    EXPECT_EQ(exitOf({Ended::done, Ended::failed}, Stop::budget), 1);  // reached, but nothing was left to stop
    EXPECT_EQ(exitOf({Ended::done, Ended::interrupted}, Stop::interrupt), 130);
    EXPECT_EQ(exitOf({Ended::done, Ended::done}, Stop::interrupt), 130);
}

TEST(Resume, ReadsTheDevicesDoneAndRefusesWhatIsNoReport) {
    const std::string report = R"({"report":"morlune fleet","version":1,"operation":"blacklist",
        "request":{"fingerprint":"fnv1a64:0123456789abcdef","numbers":2},
        "devices":[
          {"address":"127.0.0.2","device":1,"port":8000,"ended":"done"},
          {"address":"127.0.0.3","device":1,"port":8000,"ended":"failed"},
          {"address":"127.0.0.4","device":2,"port":8000,"ended":"resumed"},
          {"address":"127.0.0.5","device":1,"port":8000,"ended":"skipped"}],
        "summary":{}})";
    const EarlierReport earlier = readEarlierReport(report, "r.json");
    EXPECT_EQ(earlier.operation, "blacklist");
    EXPECT_EQ(earlier.fingerprint, "fnv1a64:0123456789abcdef");
    EXPECT_EQ(earlier.done, (std::vector<DeviceKey>{{"127.0.0.2", 1, 8000}, {"127.0.0.4", 2, 8000}}));

    const std::string head = R"({"report":"morlune fleet","version":1,"operation":"read","devices":[)";
    for (const std::string& bad : {
             std::string("not json"),
             std::string(R"({"devices":[]})"),
             std::string(R"({"report":"morlune fleet","version":2,"devices":[]})"),
             std::string(R"({"report":"morlune fleet","version":1,"operation":"read"})"),
             head + R"({"address":"127.0.0.2","device":256,"port":8000,"ended":"done"}]})",
             head + R"({"address":"127.0.0.2","device":"1","port":8000,"ended":"done"}]})",
             head + R"({"address":"127.0.0.2","device":1,"ended":"done"}]})",
             head + R"({"device":1,"port":8000,"ended":"done"}]})",
             head + R"(3]})",
             std::string(R"({"report":"morlune fleet","version":"1","devices":[]})"),
         }) {
        try {
            readEarlierReport(bad, "r.json");
            ADD_FAILURE() << "not refused: " << bad;
        } catch (const Refusal& refusal) {
            EXPECT_EQ(refusal.status, exitUsage) << bad;
            EXPECT_EQ(refusal.option, "--resume") << bad;
        }
    }

    // What was sent decides whether a report is one to resume from.
    const Bytes list = {0, 0, 5, 0, 0, 9};
    EXPECT_EQ(requestFingerprint(Operation::blackList, {}, 0, list), requestFingerprint(Operation::blackList, {}, 0, list));
    EXPECT_NE(requestFingerprint(Operation::blackList, {}, 0, list),
              requestFingerprint(Operation::blackList, {}, 0, Bytes{0, 0, 5, 0, 0, 10}));
    EXPECT_NE(requestFingerprint(Operation::read, {1, 0x10, 0, 0}, 16, {}),
              requestFingerprint(Operation::read, {1, 0x10, 0, 0}, 17, {}));
}

TEST(LiveLine, ShowsCountsAndTimeLeft) {
    RunState state;
    state.devices = 1000;
    state.done = 40;
    state.failed = 2;
    state.running = 16;
    state.retrying = 3;
    state.unstarted = 939;
    state.elapsedMs = 65'000;
    state.meanCallMs = 22'400;
    state.runningForMs = 11'200;
    state.parallel = 16;
    // 942 still to start, 16 at a time: 59 rounds; the running ones are half way.
    EXPECT_EQ(timeLeftMs(state), 11'200 + 59 * 22'400);
    EXPECT_EQ(liveLine("fleet blacklist", state),
              "fleet blacklist: 40 of 1000 done, 2 failed, 16 in flight, 3 retrying, 1:05 elapsed, about 22:12 left");
    state.stopped = Stop::interrupt;
    EXPECT_EQ(timeLeftMs(state), 11'200);
    EXPECT_NE(liveLine("fleet blacklist", state).find("Ctrl-C again abandons"), std::string::npos);
}
