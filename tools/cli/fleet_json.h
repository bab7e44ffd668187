// morlune fleet in JSON: the event lines of --json, the report, and the
// reading of a report to resume from. The only fleet file that includes
// nlohmann-json.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fleet_plan.h"

namespace morlune::cli::fleet {

const char* operationName(Operation operation);
const char* stopWord(Stop stop);  // null for none

// What the report says of the run as a whole.
struct RunInfo {
    Operation operation = Operation::blackList;
    std::string fleetFile;
    std::string fingerprint;
    std::vector<std::pair<std::string, Outcome::Value>> request;  // what was sent, described
    std::string started;  // UTC, ISO 8601
    Limits limits;
    int retries = 0;
    std::int64_t backoffMs = 0;
    std::uint64_t seed = 0;
    std::string maxFailures;  // as given, "" for none
    std::size_t workers = 0;
    std::int64_t elapsedMs = 0;
    std::string report;     // the paths written, "" for none
    std::string retryFile;
    std::size_t retryRows = 0;
};

// One line each, without its line end.
std::string startedEvent(const Row& row, int attempt, std::int64_t atMs);
std::string finishedEvent(Operation operation, const Row& row, int attempt, const Attempt& result,
                          std::optional<Ended> ended, std::int64_t atMs);
std::string retryingEvent(const Row& row, int attempt, std::int64_t delayMs, std::int64_t atMs);
std::string stoppedEvent(const std::string& reason, std::size_t inFlight, std::int64_t atMs);
std::string summaryEvent(const RunInfo& run, const Summary& summary);

// Writes the report, one device a line, without holding it whole. False when
// the file could not be written.
bool writeReport(std::FILE* file, const RunInfo& run, const std::vector<Row>& rows,
                 const std::vector<Record>& records, const Summary& summary);

// The devices a report records as done (or resumed), and what request it
// was of. Refuses (exit 64) text that is not such a report.
struct EarlierReport {
    std::string operation;
    std::string fingerprint;
    std::vector<DeviceKey> done;
};
EarlierReport readEarlierReport(std::string_view text, const std::string& name);

}  // namespace morlune::cli::fleet
