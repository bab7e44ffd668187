// morlune fleet, the parts without I/O: the fleet file, which device may
// start when, the delays before retries, the failure budget, which results
// are worth a retry, and what the report and the live line say.
// fleet_command.cpp runs the calls around them; the tests check each as a
// table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "outcome.h"

namespace morlune::cli::fleet {

// --- the fleet file --------------------------------------------------------------

// One row of a fleet file: a device to call.
struct Row {
    std::uint64_t line = 0;     // in the fleet file, from 1
    std::string text;           // the line as written, for the retry file
    std::string address;        // dotted IPv4, read strictly
    std::uint8_t device = 0;    // the device number that goes out
    std::uint16_t port = 8000;  // presence: the held connection's port; else the one-shot port
    std::string site;           // "" when the row names none
};

struct FleetFile {
    std::string header;  // the header line as written
    std::vector<Row> rows;
};

// What a row takes when its own field is empty.
struct RowDefaults {
    Operation operation = Operation::blackList;  // read, write, blackList or presence
    std::optional<std::uint8_t> device;          // --device; for read and write, else byte 0 of --cmd
    std::optional<std::uint16_t> port;           // --port (presence)
};

// Reads a fleet file: a header naming the columns address (required),
// device, site and port in any order, then one device a line, fields
// separated by commas, a field in double quotes where it holds one. Every
// value is read by the strict readers; anything else is refused, naming the
// file and the line: unknown columns, a line with the wrong number of
// fields, a row without a device or (presence) a port and no default for
// it, and the same device (address, device number, port) twice, with both
// lines.
FleetFile readFleetFile(std::string_view text, const std::string& name, const RowDefaults& defaults);

// --- which device may start -------------------------------------------------------

struct Limits {
    std::size_t parallel = 16;  // calls at once
    std::size_t perSite = 0;    // calls at once per site; 0: no such cap
};

// Hands out the rows to call, one at a time, as the caps allow: retries whose
// time has come first (the earliest first), then rows in the file's order.
// At most `parallel` calls run at once, at most `perSite` of one site (rows
// without a site are under no site's cap), and never two to one address: a
// device takes one connection at a time.
class Scheduler {
public:
    Scheduler(const std::vector<Row>& rows, Limits limits);

    // A row that is not to be called at all (done in an earlier run).
    void leaveOut(std::size_t row);
    // The row that may start at `nowMs`, now counted as running, or none.
    std::optional<std::size_t> next(std::int64_t nowMs);
    // A running row's call returned; it is over unless retried.
    void returned(std::size_t row);
    // A row whose call returned is to start again at `dueMs`.
    void retryAt(std::size_t row, std::int64_t dueMs);
    // Nothing starts any more. Returns the rows that had not ended and are not
    // running: never started, or waiting for a retry.
    std::vector<std::size_t> stop();

    std::size_t running() const { return running_; }
    std::size_t waiting() const { return waiting_.size(); }
    std::size_t unstarted() const { return unstarted_; }
    // When the next retry falls due, if one waits.
    std::optional<std::int64_t> nextDue() const;
    bool over() const { return running_ == 0 && waiting_.empty() && unstarted_ == 0; }

private:
    enum class State { unstarted, running, waiting, over };
    bool free(std::size_t row) const;
    void start(std::size_t row);

    Limits limits_;
    std::vector<State> state_;
    std::vector<std::size_t> site_;     // per row: its site's index, or noSite
    std::vector<std::size_t> address_;  // per row: its address's index
    std::vector<std::size_t> runningAtSite_;
    std::vector<bool> addressBusy_;
    std::set<std::pair<std::int64_t, std::size_t>> waiting_;  // due, row
    std::size_t firstUnstarted_ = 0;
    std::size_t unstarted_ = 0;
    std::size_t running_ = 0;
};

// --- retries and the failure budget --------------------------------------------------

// The delay before retry `retry` (1 for the first) of the row on `line`:
// `firstMs` doubling with each retry (at most an hour), times a jitter from
// 0.75 to 1.25 drawn from `seed`, the line and the retry alone, so a run
// with the same seed waits the same, whatever order its calls end in.
std::int64_t retryDelayMs(std::int64_t firstMs, int retry, std::uint64_t seed, std::uint64_t line);

// --max-failures: a number of devices, or a percentage of the devices the
// run is to call.
struct MaxFailures {
    std::uint64_t value = 0;
    bool percent = false;
};
// Failed devices that stop the run: a percentage rounded up, at least 1.
std::uint64_t failureLimit(MaxFailures most, std::uint64_t devices);

// What one attempt of one device gave.
struct Attempt {
    std::optional<std::int32_t> result;     // none: presence's held connection did not open
    std::int64_t elapsedMs = 0;             // the call's time
    std::optional<FailedCall> resultOne;    // write, black list: what the time of a result 1 says
    Bytes reply;                            // read: the reply and its checksum (0, 4); presence: the answer
    bool echoed = false;                    // presence: the device echoed its number
};

// Whether an attempt that did not succeed is worth another. Reads and
// presence queries change nothing on a device, so everything but a whole
// answer that is wrong is retried. Writes and black lists change it, so only
// what never reached the device whole is retried: no connection (result 1
// whose time says none, or cannot tell) and a send that failed (2).
bool worthRetrying(Operation operation, const Attempt& attempt);

// --- the report ----------------------------------------------------------------------

// How a device's part in the run ended.
enum class Ended { done, failed, skipped, interrupted, abandoned, resumed };
inline constexpr std::size_t endings = 6;
const char* endedWord(Ended ended);

struct Record {
    Ended ended = Ended::skipped;
    int attempts = 0;
    std::optional<Attempt> last;  // none: never tried, or the call was abandoned
};

// The attempt's cause in the words the single-device commands use, and the
// connection word they show with a result 1 ("" where they show none).
std::string causeOf(Operation operation, const Attempt& attempt);
std::string connectionOf(Operation operation, const Attempt& attempt);

enum class Stop { none, budget, interrupt };

struct Summary {
    struct ByResult {
        std::optional<std::int32_t> result;  // none: no result
        std::string cause;                   // "" when never tried
        std::size_t devices = 0;
    };
    struct BySite {
        std::optional<std::string> site;  // none: the rows without a site
        std::size_t devices = 0;
        std::array<std::size_t, endings> ended{};
    };
    std::size_t devices = 0;
    std::array<std::size_t, endings> ended{};
    std::vector<ByResult> byResult;  // by result, then cause
    std::vector<BySite> bySite;      // in the order sites first appear; no site last
    Stop stopped = Stop::none;
    int exit = 0;
};

// Exit status: 130 interrupted, 2 the failure budget stopped devices from
// being called, 1 some device did not succeed, else 0.
Summary summarize(Operation operation, const std::vector<Row>& rows, const std::vector<Record>& records,
                  Stop stopped);

// What was sent, as a fingerprint: a report to resume from must be of the
// same request.
std::string requestFingerprint(Operation operation, const Bytes& command, std::int32_t replyLen, const Bytes& payload);

// A device as a report to resume from names it.
struct DeviceKey {
    std::string address;
    std::uint8_t device = 0;
    std::uint16_t port = 0;
    auto operator<=>(const DeviceKey&) const = default;
};

// --- while it runs --------------------------------------------------------------------

struct RunState {
    std::size_t devices = 0;
    std::size_t done = 0;     // done and resumed
    std::size_t failed = 0;   // failed, skipped, interrupted, abandoned
    std::size_t running = 0;
    std::size_t retrying = 0;
    std::size_t unstarted = 0;
    std::int64_t elapsedMs = 0;
    std::int64_t meanCallMs = 0;    // of the calls that returned, or the estimate before any
    std::int64_t runningForMs = 0;  // the mean time the running calls have run
    std::size_t parallel = 1;
    Stop stopped = Stop::none;
};

// Time left: the calls still to start, `parallel` at a time, and what the
// running ones have left, each at the mean call time.
std::int64_t timeLeftMs(const RunState& state);
// The live line: "fleet blacklist: 40 of 1000 done, 2 failed, 16 in flight,
// 3 retrying, 1:05 elapsed, about 22:10 left".
std::string liveLine(const std::string& label, const RunState& state);

}  // namespace morlune::cli::fleet
