/*
 * Builds the fleet command's JSON output: one-line events for started, finished, retrying, stopped
 * and summary, the full report written to a file, and the reading of an earlier report for
 * --resume. Shared helpers turn a row into device fields and an attempt into result, cause and
 * details, so events and the report describe a device the same way. All output goes through one
 * dump call that replaces invalid UTF-8. The report is streamed as a head, then one device a line,
 * then the summary. Reading checks the report's name and version and collects the devices that
 * ended done or resumed, turning every JSON error into a refusal.
 */
#include "fleet_json.h"

#include <nlohmann/json.hpp>

namespace morlune::cli::fleet {

namespace {

using json = nlohmann::ordered_json;

// The report's name and the version of its layout, for readers to check.
constexpr const char* reportName = "morlune fleet";
// readReport refuses any report whose version differs from this value.
constexpr int reportVersion = 1;

// Text from files and command lines need not be UTF-8; it shows with
// replacement characters rather than failing the output.
std::string dumped(const json& doc) { return doc.dump(-1, ' ', false, json::error_handler_t::replace); }

// An empty string becomes null, so an unset site or path appears as null rather than "".
json orNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// The device as every event and the report name it.
json deviceOf(const Row& row) {
    json doc;
    doc["line"] = row.line;
    doc["address"] = row.address;
    doc["device"] = row.device;
    doc["port"] = row.port;
    doc["site"] = orNull(row.site);
    return doc;
}

// An attempt's result, cause and details, as the single-device commands show
// them.
void addAttempt(json& doc, Operation operation, const Attempt& attempt) {
    // An attempt without a result writes null.
    doc["result"] = attempt.result ? json(*attempt.result) : json(nullptr);
    doc["cause"] = causeOf(operation, attempt);
    if (const std::string connection = connectionOf(operation, attempt); !connection.empty())
        doc["connection"] = connection;
    if (operation == Operation::read && !attempt.reply.empty()) {
        // The reply's last byte is its checksum and the bytes before it are the payload; for a
        // 5-byte reply, bytes 0 to 3 are the reply and byte 4 is the checksum. The non-empty check
        // keeps size() - 1 from wrapping around.
        const std::size_t length = attempt.reply.size() - 1;
        doc["reply"] = kit::hex(attempt.reply.data(), length);
        doc["checksum"] = kit::hex(&attempt.reply[length], 1);
        // When the result is 4, the sum8 of the payload is also written, so it can be compared
        // with the received checksum.
        if (attempt.result == 4) doc["expected_checksum"] = kit::hex(Bytes{kit::sum8(attempt.reply.data(), length)});
    }
    // A successful presence check records whether the device echoed, and only an echo adds the raw
    // answer.
    if (operation == Operation::presence && attempt.result == 0) {
        doc["echoed"] = attempt.echoed;
        if (attempt.echoed) doc["answer"] = kit::hex(attempt.reply);
    }
}

json endedCounts(const std::array<std::size_t, endings>& counts) {
    json doc = json::object();
    // Walks every index from 0 to endings - 1, so each ending appears even with a zero count; this
    // needs the Ended values to run 0, 1, 2 and so on in count order.
    for (std::size_t i = 0; i < endings; ++i) doc[endedWord(static_cast<Ended>(i))] = counts[i];
    return doc;
}

json summaryOf(const Summary& summary) {
    json doc;
    doc["devices"] = summary.devices;
    doc["ended"] = endedCounts(summary.ended);
    json results = json::array();
    // Writes one item per entry, in the summary's own order.
    for (const auto& entry : summary.byResult) {
        json item;
        item["result"] = entry.result ? json(*entry.result) : json(nullptr);
        item["cause"] = orNull(entry.cause);
        item["devices"] = entry.devices;
        results.push_back(item);
    }
    doc["by_result"] = results;
    json sites = json::array();
    for (const auto& entry : summary.bySite) {
        json item;
        item["site"] = entry.site ? json(*entry.site) : json(nullptr);
        item["devices"] = entry.devices;
        item["ended"] = endedCounts(entry.ended);
        sites.push_back(item);
    }
    doc["by_site"] = sites;
    const char* stopped = stopWord(summary.stopped);
    // stopWord returns null for Stop::none, which becomes a JSON null.
    doc["stopped"] = stopped ? json(stopped) : json(nullptr);
    doc["exit"] = summary.exit;
    return doc;
}

json event(const char* kind, std::int64_t atMs) {
    json doc;
    doc["event"] = kind;
    doc["at_ms"] = atMs;
    return doc;
}

// update adds the device fields after event and at_ms in the ordered object, and overwrites any
// key the two share.
json withDevice(json doc, const Row& row) {
    doc.update(deviceOf(row));
    return doc;
}

std::string message(const Summary& summary) {
    // Resumed devices count as done, so 7 done and 3 resumed out of 12 reads "10 of 12 devices
    // done".
    const std::size_t done = summary.ended[static_cast<std::size_t>(Ended::done)] +
                             summary.ended[static_cast<std::size_t>(Ended::resumed)];
    std::string text = std::to_string(done) + " of " + std::to_string(summary.devices) + " devices done";
    if (summary.stopped == Stop::budget) text += "; the failure budget stopped the run";
    if (summary.stopped == Stop::interrupt) text += "; interrupted";
    return text;
}

// Never returns; the Refusal carries the option and the expected input, so the caller can explain
// the rejection.
[[noreturn]] void notAReport(const std::string& name, const std::string& why) {
    Refusal refusal("--resume: " + name + ": not a fleet report: " + why);
    refusal.option = "--resume";
    refusal.expected = "a report written by morlune fleet --report";
    throw refusal;
}

}  // namespace

const char* operationName(Operation operation) {
    switch (operation) {
        case Operation::read: return "read";
        case Operation::write: return "write";
        case Operation::blackList: return "blacklist";
        case Operation::presence: return "presence";
        // An unlisted operation gives an empty name, not null.
        default: return "";
    }
}

const char* stopWord(Stop stop) {
    switch (stop) {
        case Stop::none: return nullptr;
        case Stop::budget: return "failure budget";
        case Stop::interrupt: return "interrupted";
    }
    // Reached only for a value outside the three listed cases.
    return nullptr;
}

std::string startedEvent(const Row& row, int attempt, std::int64_t atMs) {
    json doc = withDevice(event("started", atMs), row);
    doc["attempt"] = attempt;
    return dumped(doc);
}

std::string finishedEvent(Operation operation, const Row& row, int attempt, const Attempt& result,
                          std::optional<Ended> ended, std::int64_t atMs) {
    json doc = withDevice(event("finished", atMs), row);
    doc["attempt"] = attempt;
    addAttempt(doc, operation, result);
    doc["elapsed_ms"] = result.elapsedMs;
    // Without an ending, ended is written as null.
    doc["ended"] = ended ? json(endedWord(*ended)) : json(nullptr);
    return dumped(doc);
}

std::string retryingEvent(const Row& row, int attempt, std::int64_t delayMs, std::int64_t atMs) {
    json doc = withDevice(event("retrying", atMs), row);
    doc["attempt"] = attempt;
    doc["delay_ms"] = delayMs;
    return dumped(doc);
}

std::string stoppedEvent(const std::string& reason, std::size_t inFlight, std::int64_t atMs) {
    json doc = event("stopped", atMs);
    doc["reason"] = reason;
    doc["in_flight"] = inFlight;
    return dumped(doc);
}

std::string summaryEvent(const RunInfo& run, const Summary& summary) {
    // The summary's at_ms is the whole run's elapsed time.
    json doc = event("summary", run.elapsedMs);
    doc["command"] = "fleet";
    doc["operation"] = operationName(run.operation);
    doc.update(summaryOf(summary));
    doc["report"] = orNull(run.report);
    doc["retry_file"] = orNull(run.retryFile);
    doc["retry_rows"] = run.retryRows;
    doc["seed"] = run.seed;
    doc["workers"] = run.workers;
    doc["message"] = message(summary);
    doc["exit"] = summary.exit;
    return dumped(doc);
}

bool writeReport(std::FILE* file, const RunInfo& run, const std::vector<Row>& rows,
                 const std::vector<Record>& records, const Summary& summary) {
    json head;
    head["report"] = reportName;
    head["version"] = reportVersion;
    head["operation"] = operationName(run.operation);
    json request;
    request["fingerprint"] = run.fingerprint;
    // Each request value is a variant; visit converts whichever alternative it holds into the
    // matching JSON type.
    for (const auto& [name, value] : run.request) request[name] = std::visit([](const auto& v) { return json(v); }, value);
    head["request"] = request;
    head["fleet_file"] = run.fleetFile;
    head["started"] = run.started;
    head["elapsed_ms"] = run.elapsedMs;
    json options;
    options["parallel"] = run.limits.parallel;
    // A per-site limit of 0 is written as null.
    options["per_site"] = run.limits.perSite == 0 ? json(nullptr) : json(run.limits.perSite);
    options["retries"] = run.retries;
    options["backoff_ms"] = run.backoffMs;
    options["seed"] = run.seed;
    options["max_failures"] = orNull(run.maxFailures);
    head["options"] = options;
    head["workers"] = run.workers;

    // The head without its closing brace, then one device a line.
    std::string text = dumped(head);
    // Drops the compact head's closing '}' so the devices and summary can go inside the same
    // object; the final fputs writes the brace back.
    text.pop_back();
    text += ",\n\"devices\": [";
    bool good = std::fputs(text.c_str(), file) >= 0;
    // Writing stops at the first failed fputs; records is indexed alongside rows, so it needs at
    // least as many entries.
    for (std::size_t i = 0; i < rows.size() && good; ++i) {
        const Record& record = records[i];
        json device = deviceOf(rows[i]);
        // A device with no recorded attempt gets null result and cause.
        if (record.last) {
            addAttempt(device, run.operation, *record.last);
        } else {
            device["result"] = nullptr;
            device["cause"] = nullptr;
        }
        device["attempts"] = record.attempts;
        device["elapsed_ms"] = record.last ? record.last->elapsedMs : 0;
        device["ended"] = endedWord(record.ended);
        // The first device follows a bare newline and each later one a comma and newline, so the
        // array stays valid JSON with one device per line.
        good = std::fputs((std::string(i == 0 ? "\n" : ",\n") + dumped(device)).c_str(), file) >= 0;
    }
    // Closes the devices array, appends the summary and closes the head object.
    if (good) good = std::fputs(("\n],\n\"summary\": " + dumped(summaryOf(summary)) + "}\n").c_str(), file) >= 0;
    return good;
}

static EarlierReport readReport(std::string_view text, const std::string& name) {
    // With exceptions turned off, a syntax error gives a discarded value instead of throwing.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) notAReport(name, "not JSON");
    // value() returns the default when the key is missing, but throws a type error when the key
    // holds another type; readEarlierReport catches that.
    if (!doc.is_object() || doc.value("report", "") != reportName) notAReport(name, "no \"report\": \"morlune fleet\"");
    if (doc.value("version", 0) != reportVersion)
        notAReport(name, "a report of another version than " + std::to_string(reportVersion));
    EarlierReport earlier;
    earlier.operation = doc.value("operation", "");
    // Without a request object, the fingerprint keeps its default.
    if (doc.contains("request") && doc["request"].is_object()) earlier.fingerprint = doc["request"].value("fingerprint", "");
    if (!doc.contains("devices") || !doc["devices"].is_array()) notAReport(name, "no list of devices");
    for (const auto& device : doc["devices"]) {
        // A key must be present, unsigned and at most the given bound; a negative number is not
        // unsigned and is refused, and so is a port of 70000.
        const auto number = [&](const char* key, unsigned most) {
            if (!device.is_object() || !device.contains(key) || !device[key].is_number_unsigned() ||
                device[key].get<std::uint64_t>() > most)
                notAReport(name, "a device without a valid \"" + std::string(key) + "\"");
            return device[key].get<std::uint64_t>();
        };
        // The bound checks above keep these narrowing casts from changing the value.
        const auto device8 = static_cast<std::uint8_t>(number("device", 255));
        const auto port = static_cast<std::uint16_t>(number("port", 65535));
        if (!device.contains("address") || !device["address"].is_string() || !device.contains("ended") ||
            !device["ended"].is_string())
            notAReport(name, "a device without its address or how it ended");
        const std::string ended = device["ended"].get<std::string>();
        // Only devices that ended done or resumed are listed, so every other device is run again.
        if (ended == endedWord(Ended::done) || ended == endedWord(Ended::resumed))
            earlier.done.push_back({device["address"].get<std::string>(), device8, port});
    }
    return earlier;
}

EarlierReport readEarlierReport(std::string_view text, const std::string& name) {
    try {
        return readReport(text, name);
    } catch (const json::exception& error) {
        notAReport(name, error.what());
    }
}

}  // namespace morlune::cli::fleet
