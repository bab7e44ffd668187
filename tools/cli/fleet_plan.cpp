/*
 * Turns a fleet file's text into checked rows, hands those rows out to run under caps on parallel
 * calls, sites and addresses, and works out retry delays, the failure limit, which attempts to
 * retry, the summary with its exit status, the request fingerprint and the live line.
 * readFleetFile passes the header and then each non-blank line to a FileReader, which splits
 * fields with splitFields, fills in defaults and refuses duplicates. A Scheduler is built from the
 * resulting rows. For each call its caller uses next, then returned, and retryAt after returned
 * when the row is to run again. summarize reads records by row index, so there must be one record
 * for each row.
 */
#include "fleet_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <unordered_map>

#include "morlune_kit/values.h"

namespace morlune::cli::fleet {

namespace {

// --- the fleet file --------------------------------------------------------------

constexpr std::size_t noColumn = static_cast<std::size_t>(-1);
// Quoted in the expected-text of refusals about the header.
constexpr const char* columnNames = "address, device, site and port";

// The position of each column in the header, noColumn where the header lacks it; count is the
// header's field count, which every row must match.
struct Columns {
    std::size_t address = noColumn;
    std::size_t device = noColumn;
    std::size_t site = noColumn;
    std::size_t port = noColumn;
    std::size_t count = 0;
};

// Only spaces and tabs count; readFleetFile has already dropped a trailing '\r'.
bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Splits a line into its fields: separated by commas, white space around a
// field dropped, a field in double quotes ("" for a quote inside) where it
// holds a comma. Returns the problem, or "" when the line splits.
std::string splitFields(std::string_view line, std::vector<std::string>& fields) {
    // Cleared so that FileReader can reuse one vector across rows without fields piling up.
    fields.clear();
    std::size_t at = 0;
    // Each pass reads one field and steps over the comma after it, so "a,b," gives three fields
    // with the last empty, and an empty line gives one empty field.
    for (;;) {
        while (at < line.size() && blank(line[at])) ++at;
        std::string field;
        if (at < line.size() && line[at] == '"') {
            for (++at;; ++at) {
                if (at >= line.size()) return "a quoted field is not closed on its line";
                if (line[at] != '"') {
                    field += line[at];
                } else if (at + 1 < line.size() && line[at + 1] == '"') {
                    field += '"';
                    ++at;
                } else {
                    break;
                }
            }
            // Steps past the closing quote, then allows only blanks before the comma or the line
            // end.
            ++at;
            while (at < line.size() && blank(line[at])) ++at;
            if (at < line.size() && line[at] != ',') return "text after a quoted field";
        } else {
            // An unquoted field runs to the next comma; find gives npos on the last field, which
            // min turns into the line's end.
            const std::size_t end = std::min(line.find(',', at), line.size());
            const std::string_view text = trimmed(line.substr(at, end - at));
            // Refuses text such as ab"c, where a quote appears without the field being quoted.
            if (text.find('"') != std::string_view::npos) return "a quote inside a field that is not quoted";
            field = text;
            at = end;
        }
        fields.push_back(std::move(field));
        if (at >= line.size()) return {};
        ++at;  // the comma
    }
}

// Holds references to the file name and the defaults, so both must outlive the reader;
// readFleetFile's parameters do. It also keeps the column map and every device key seen so far.
class FileReader {
public:
    FileReader(const std::string& name, const RowDefaults& defaults) : name_(name), defaults_(defaults) {}

    // Throws, so callers carry on as if the value were valid. line is the 1-based line in the
    // file, blank lines included.
    [[noreturn]] void refuse(std::uint64_t line, const std::string& problem, const std::string& expected = {}) const {
        Refusal refusal("--devices: " + name_ + ", line " + std::to_string(line) + ": " + problem);
        refusal.option = "--devices";
        refusal.expected = expected;
        refusal.line = line;
        throw refusal;
    }

    // Names are matched exactly after trimming, in any order. Each header field must be one of the
    // four known columns.
    void header(std::uint64_t line, std::string_view text) {
        std::vector<std::string> names;
        if (const std::string problem = splitFields(text, names); !problem.empty()) refuse(line, problem);
        columns_.count = names.size();
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Points at the Columns slot this name fills, or null when the name is unknown.
            std::size_t* column = names[i] == "address" ? &columns_.address
                                  : names[i] == "device" ? &columns_.device
                                  : names[i] == "site"   ? &columns_.site
                                  : names[i] == "port"   ? &columns_.port
                                                         : nullptr;
            if (column == nullptr)
                refuse(line, "unknown column " + kit::quoted(names[i]), std::string("the columns ") + columnNames);
            if (*column != noColumn) refuse(line, "the column " + names[i] + " twice");
            *column = i;
        }
        // Only address is required; the other columns may be absent, which field() reads as empty.
        if (columns_.address == noColumn)
            refuse(line, "no address column", std::string("a header naming the columns ") + columnNames);
    }

    Row row(std::uint64_t line, std::string_view text) {
        if (const std::string problem = splitFields(text, fields_); !problem.empty()) refuse(line, problem);
        // For example: "1 field, and the header names 3".
        if (fields_.size() != columns_.count)
            refuse(line, std::to_string(fields_.size()) + (fields_.size() == 1 ? " field" : " fields") +
                             ", and the header names " + std::to_string(columns_.count));
        Row row;
        row.line = line;
        // The line as it appears in the file, minus any '\r', kept for the retry file.
        row.text = text;
        row.address = field(columns_.address);
        // The address is checked by the strict reader, but row.address keeps the field's text, so
        // duplicate detection compares addresses as written.
        value(line, "address", row.address, kit::readAddress(row.address), kit::expectedAddress);
        row.site = field(columns_.site);

        // The row's own device field wins, then --device; a row with neither is refused.
        const std::string device = field(columns_.device);
        if (!device.empty()) {
            row.device = value(line, "device", device, kit::readDeviceNumber(device), kit::expectedDeviceNumber);
        } else if (defaults_.device) {
            row.device = *defaults_.device;
        } else {
            refuse(line, "no device number, and no --device for rows without one", kit::expectedDeviceNumber);
        }

        // The port field is checked for every operation, but only presence uses it. For the others
        // row.port stays at Row's default, so their duplicate key ignores the port column.
        const std::string port = field(columns_.port);
        const std::optional<std::uint16_t> given =
            port.empty() ? std::nullopt
                         : std::optional(value(line, "port", port, kit::readPort(port), kit::expectedPort));
        if (defaults_.operation == Operation::presence) {
            if (!given && !defaults_.port) refuse(line, "no port, and no --port for rows without one", kit::expectedPort);
            row.port = given ? *given : *defaults_.port;
        }

        // Maps each key to the line it first appeared on, so the refusal can name both lines.
        const auto [earlier, added] = seen_.try_emplace(DeviceKey{row.address, row.device, row.port}, line);
        if (!added) {
            std::string named = row.address + ", device " + std::to_string(row.device);
            if (defaults_.operation == Operation::presence) named += ", port " + std::to_string(row.port);
            // Builds its own Refusal rather than calling refuse, because the message names two
            // lines.
            Refusal refusal("--devices: " + name_ + ", lines " + std::to_string(earlier->second) + " and " +
                            std::to_string(line) + ": the same device twice (" + named + ")");
            refusal.option = "--devices";
            refusal.line = line;
            throw refusal;
        }
        return row;
    }

private:
    // Returns "" for an absent column; the field count was checked against the header, so the
    // index is in range.
    std::string field(std::size_t column) const { return column == noColumn ? std::string() : fields_[column]; }

    // Unwraps a kit reading, or refuses with the column, the quoted text, the reader's problem and
    // what was expected.
    template <typename T>
    T value(std::uint64_t line, const char* column, const std::string& text, const kit::Reading<T>& reading,
            const char* expected) const {
        if (!reading.value)
            refuse(line, std::string(column) + ": " + kit::quoted(text) + ": " + reading.problem + "; expected " + expected,
                   expected);
        return *reading.value;
    }

    const std::string& name_;
    const RowDefaults& defaults_;
    Columns columns_;
    std::vector<std::string> fields_;
    // Ordered by DeviceKey's defaulted <=>: address, then device, then port.
    std::map<DeviceKey, std::uint64_t> seen_;
};

// --- the report ----------------------------------------------------------------------

// splitmix64: a well-mixed 64-bit value from any input.
std::uint64_t mixed(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Negative times show as 0:00. Under an hour the form is m:ss, so 65000 gives "1:05"; from an hour
// on it is h:mm:ss, so 3725000 gives "1:02:05".
std::string clock(std::int64_t ms) {
    const std::int64_t seconds = std::max<std::int64_t>(ms, 0) / 1000;
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    return text;
}

}  // namespace

FleetFile readFleetFile(std::string_view text, const std::string& name, const RowDefaults& defaults) {
    constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
    // A UTF-8 byte order mark at the start is dropped before the header is read.
    if (text.starts_with(byteOrderMark)) text.remove_prefix(byteOrderMark.size());
    FileReader reader(name, defaults);
    FleetFile file;
    bool headerRead = false;
    std::uint64_t line = 0;
    while (!text.empty()) {
        ++line;
        // The last line may have no '\n'; min maps npos to the end of the text.
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view current = text.substr(0, end);
        // min keeps the removal inside the text when the last line has no newline.
        text.remove_prefix(std::min(end + 1, text.size()));
        if (current.ends_with('\r')) current.remove_suffix(1);
        // Blank lines are skipped, but they were already counted, so line numbers match the file.
        if (trimmed(current).empty()) continue;
        if (!headerRead) {
            reader.header(line, current);
            file.header = current;
            headerRead = true;
        } else {
            file.rows.push_back(reader.row(line, current));
        }
    }
    // Reached only when every line was blank or the text was empty.
    if (!headerRead) reader.refuse(1, "no header line", std::string("a header naming the columns ") + columnNames);
    // Refuses at the last line counted, so a header followed by nothing but blank lines is
    // reported at the file's end.
    if (file.rows.empty()) reader.refuse(line, "no devices after the header");
    return file;
}

// --- which device may start -------------------------------------------------------

namespace {
constexpr std::size_t noSite = static_cast<std::size_t>(-1);
}

// Replaces each distinct site and address with a dense index, in order of first appearance. Rows
// without a site get noSite and fall under no site's cap.
Scheduler::Scheduler(const std::vector<Row>& rows, Limits limits)
    : limits_(limits), state_(rows.size(), State::unstarted), unstarted_(rows.size()) {
    std::unordered_map<std::string, std::size_t> sites;
    std::unordered_map<std::string, std::size_t> addresses;
    for (const Row& row : rows) {
        // The argument sites.size() is taken before the insert, so a new site gets the next index:
        // sites a, b, a give 0, 1, 0.
        site_.push_back(row.site.empty() ? noSite : sites.try_emplace(row.site, sites.size()).first->second);
        address_.push_back(addresses.try_emplace(row.address, addresses.size()).first->second);
    }
    runningAtSite_.assign(sites.size(), 0);
    addressBusy_.assign(addresses.size(), false);
}

// Has no effect on a row that is no longer unstarted, so calling it twice does not count the row
// out twice.
void Scheduler::leaveOut(std::size_t row) {
    if (state_[row] != State::unstarted) return;
    state_[row] = State::over;
    --unstarted_;
}

// A row may start only if no other call to its address is running and its site is under perSite;
// perSite 0 means no site cap.
bool Scheduler::free(std::size_t row) const {
    if (addressBusy_[address_[row]]) return false;
    return limits_.perSite == 0 || site_[row] == noSite || runningAtSite_[site_[row]] < limits_.perSite;
}

// Does not touch unstarted_; the caller that takes a row from the unstarted pool lowers that count
// itself.
void Scheduler::start(std::size_t row) {
    state_[row] = State::running;
    ++running_;
    if (site_[row] != noSite) ++runningAtSite_[site_[row]];
    addressBusy_[address_[row]] = true;
}

std::optional<std::size_t> Scheduler::next(std::int64_t nowMs) {
    // The overall cap is checked once, before any candidate, because every start raises running_
    // by one.
    if (running_ >= limits_.parallel) return std::nullopt;
    // waiting_ is ordered by due time, then row, so the scan stops at the first retry that is not
    // yet due. A due retry that is blocked by a cap is passed over, and a later due one may start
    // instead.
    for (auto it = waiting_.begin(); it != waiting_.end() && it->first <= nowMs; ++it) {
        const std::size_t row = it->second;
        if (!free(row)) continue;
        // The iterator is erased just before returning, so it is never used after being erased.
        waiting_.erase(it);
        start(row);
        return row;
    }
    while (firstUnstarted_ < state_.size() && state_[firstUnstarted_] != State::unstarted) ++firstUnstarted_;
    // A row blocked by its address or site is passed over, so a later row in file order can start
    // ahead of it.
    for (std::size_t row = firstUnstarted_; row < state_.size() && unstarted_ > 0; ++row) {
        if (state_[row] != State::unstarted || !free(row)) continue;
        --unstarted_;
        start(row);
        return row;
    }
    return std::nullopt;
}

// Marks the row over and frees its site slot and address. retryAt after this puts the row back in
// the queue.
void Scheduler::returned(std::size_t row) {
    state_[row] = State::over;
    --running_;
    if (site_[row] != noSite) --runningAtSite_[site_[row]];
    addressBusy_[address_[row]] = false;
}

// Leaves running_ alone, so it must follow returned; otherwise the row would still count as
// running.
void Scheduler::retryAt(std::size_t row, std::int64_t dueMs) {
    state_[row] = State::waiting;
    waiting_.emplace(dueMs, row);
}

// Running rows are left as they are: each still needs returned, after which over() becomes true.
std::vector<std::size_t> Scheduler::stop() {
    std::vector<std::size_t> left;
    for (std::size_t row = 0; row < state_.size(); ++row) {
        if (state_[row] != State::unstarted && state_[row] != State::waiting) continue;
        state_[row] = State::over;
        left.push_back(row);
    }
    waiting_.clear();
    unstarted_ = 0;
    return left;
}

std::optional<std::int64_t> Scheduler::nextDue() const {
    if (waiting_.empty()) return std::nullopt;
    return waiting_.begin()->first;
}

// --- retries and the failure budget --------------------------------------------------

std::int64_t retryDelayMs(std::int64_t firstMs, int retry, std::uint64_t seed, std::uint64_t line) {
    // Before jitter, no delay exceeds an hour.
    constexpr std::int64_t mostMs = 3600 * 1000;
    std::int64_t nominal = std::min(firstMs, mostMs);
    // Doubles once for each retry after the first: firstMs 1000 and retry 3 give 1000, 2000, 4000.
    for (int i = 1; i < retry && nominal < mostMs; ++i) nominal = std::min(nominal * 2, mostMs);
    // Depends only on the seed, the line and the retry number, not on when calls end.
    const std::uint64_t drawn = mixed(seed ^ mixed(line ^ mixed(static_cast<std::uint64_t>(retry))));
    const double unit = static_cast<double>(drawn >> 11) * 0x1.0p-53;  // [0, 1)
    // The factor runs from 0.75 to just under 1.25, so a nominal 4000 gives from 3000 to about
    // 5000.
    return std::llround(static_cast<double>(nominal) * (0.75 + 0.5 * unit));
}

// A count is used as given, including 0. A percentage is rounded up and is at least 1: 5% of 30
// gives (150+99)/100 = 2, and 0% gives 1.
std::uint64_t failureLimit(MaxFailures most, std::uint64_t devices) {
    if (!most.percent) return most.value;
    return std::max<std::uint64_t>(1, (most.value * devices + 99) / 100);
}

bool worthRetrying(Operation operation, const Attempt& attempt) {
    // Result 0 is success, which is never retried.
    if (attempt.result == 0) return false;
    if (!attempt.result) return true;  // presence: the held connection did not open
    const std::int32_t result = *attempt.result;
    switch (operation) {
        case Operation::read: return result != 4;
        case Operation::presence: return true;
        case Operation::write:
        case Operation::blackList:
            // A result 1 is retried when resultOne is empty or anything other than
            // connectedThenFailed.
            return result == 2 || (result == 1 && attempt.resultOne != FailedCall::connectedThenFailed);
        // Any operation not listed above is never retried.
        default: return false;
    }
}

// --- the report ----------------------------------------------------------------------

const char* endedWord(Ended ended) {
    switch (ended) {
        case Ended::done: return "done";
        case Ended::failed: return "failed";
        case Ended::skipped: return "skipped";
        case Ended::interrupted: return "interrupted";
        case Ended::abandoned: return "abandoned";
        case Ended::resumed: return "resumed";
    }
    // Reached only for a value outside the enum's listed endings.
    return "";
}

// No result gives the not-connected message; result 1 with a known cause gives that cause's
// message; every other result gives its result message.
std::string causeOf(Operation operation, const Attempt& attempt) {
    if (!attempt.result) return notConnectedMessage();
    if (*attempt.result == 1 && attempt.resultOne) return causeMessage(*attempt.resultOne);
    return resultMessage(operation, *attempt.result);
}

std::string connectionOf(Operation operation, const Attempt& attempt) {
    if (!attempt.result) return connectionWord(FailedCall::notConnected);
    if (*attempt.result != 1) return {};
    if (attempt.resultOne) return connectionWord(*attempt.resultOne);
    // A result 1 with no known cause shows "not connected" for read and nothing for the other
    // operations.
    return operation == Operation::read ? connectionWord(FailedCall::notConnected) : std::string();
}

Summary summarize(Operation operation, const std::vector<Row>& rows, const std::vector<Record>& records,
                  Stop stopped) {
    Summary summary;
    summary.devices = rows.size();
    summary.stopped = stopped;
    // Results in order, no result last; causes in order within a result.
    std::map<std::pair<std::pair<bool, std::int32_t>, std::string>, std::size_t> results;
    std::unordered_map<std::string, std::size_t> sites;
    std::optional<Summary::BySite> noSiteCounts;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Record& record = records[i];
        // Ended values index the arrays, which hold `endings` entries.
        const auto ended = static_cast<std::size_t>(record.ended);
        ++summary.ended[ended];
        if (record.last && record.last->result)
            ++results[{{false, *record.last->result}, causeOf(operation, *record.last)}];
        else
            ++results[{{true, 0}, record.last ? causeOf(operation, *record.last) : std::string()}];

        // Named sites are indexed in order of first appearance. Rows without a site are counted
        // separately and appended last. The pointer into bySite is used before the next push_back.
        Summary::BySite* site = nullptr;
        if (rows[i].site.empty()) {
            if (!noSiteCounts) noSiteCounts.emplace();
            site = &*noSiteCounts;
        } else {
            const auto [at, added] = sites.try_emplace(rows[i].site, summary.bySite.size());
            if (added) summary.bySite.push_back({rows[i].site, 0, {}});
            site = &summary.bySite[at->second];
        }
        ++site->devices;
        ++site->ended[ended];
    }
    if (noSiteCounts) summary.bySite.push_back(*noSiteCounts);
    for (const auto& [key, count] : results)
        summary.byResult.push_back({key.first.first ? std::nullopt : std::optional(key.first.second), key.second, count});

    // The first matching case sets the exit status. A budget stop that skipped no device but left
    // one failed gives 1, not 2.
    const auto count = [&](Ended ended) { return summary.ended[static_cast<std::size_t>(ended)]; };
    if (stopped == Stop::interrupt)
        summary.exit = 130;
    else if (stopped == Stop::budget && count(Ended::skipped) > 0)
        summary.exit = 2;
    else if (count(Ended::done) + count(Ended::resumed) < summary.devices)
        summary.exit = 1;
    return summary;
}

std::string requestFingerprint(Operation operation, const Bytes& command, std::int32_t replyLen, const Bytes& payload) {
    // FNV-1a, 64 bits.
    std::uint64_t hash = 0xCBF29CE484222325ull;
    const auto add = [&hash](std::uint8_t byte) {
        hash ^= byte;
        hash *= 0x100000001B3ull;
    };
    add(static_cast<std::uint8_t>(operation));
    for (const std::uint8_t byte : command) add(byte);
    // replyLen is added low byte first, so the fingerprint does not depend on the host's byte
    // order.
    for (int shift = 0; shift < 32; shift += 8) add(static_cast<std::uint8_t>(static_cast<std::uint32_t>(replyLen) >> shift));
    for (const std::uint8_t byte : payload) add(byte);
    char text[32];
    // Gives "fnv1a64:" followed by 16 hexadecimal digits.
    std::snprintf(text, sizeof text, "fnv1a64:%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// --- while it runs --------------------------------------------------------------------

std::int64_t timeLeftMs(const RunState& state) {
    // What the running calls have left, taking each at the mean call time minus the mean time they
    // have run so far, never below 0.
    const std::int64_t runningLeft = state.running > 0 ? std::max<std::int64_t>(0, state.meanCallMs - state.runningForMs) : 0;
    // Once stopped, nothing new starts, so only the running calls count.
    if (state.stopped != Stop::none) return runningLeft;
    const auto toStart = static_cast<std::int64_t>(state.unstarted + state.retrying);
    // A parallel of 0 is treated as 1, so the division below has a nonzero divisor.
    const auto slots = static_cast<std::int64_t>(std::max<std::size_t>(state.parallel, 1));
    // Rows still to start run in rounds of `parallel`, rounded up: 33 rows at 16 make 3 rounds, so
    // with a mean of 2000 and 500 left on the running calls the result is 6500.
    return runningLeft + state.meanCallMs * ((toStart + slots - 1) / slots);
}

std::string liveLine(const std::string& label, const RunState& state) {
    std::string line = label + ": " + std::to_string(state.done) + " of " + std::to_string(state.devices) + " done, " +
                       std::to_string(state.failed) + " failed, " + std::to_string(state.running) + " in flight";
    // The retrying count appears only when it is nonzero.
    if (state.retrying > 0) line += ", " + std::to_string(state.retrying) + " retrying";
    line += ", " + clock(state.elapsedMs) + " elapsed";
    switch (state.stopped) {
        // The time left appears only while the run is not stopped; a stop replaces it with a
        // notice.
        case Stop::none: line += ", about " + clock(timeLeftMs(state)) + " left"; break;
        case Stop::budget: line += "; failure budget reached, finishing the calls in flight"; break;
        case Stop::interrupt: line += "; stopping, Ctrl-C again abandons the calls in flight"; break;
    }
    return line;
}

}  // namespace morlune::cli::fleet
