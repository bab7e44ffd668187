/*
 * Renders an Outcome, a client Failure or a whole demo run either as plain lines or as one
 * nlohmann ordered_json object, and returns the process exit status. An Outcome's status comes
 * from its library result through exitStatusOf, or is exitNotConnected when no held connection
 * opened. Keys keep insertion order, so fields appear in the order Outcome::set gave them and the
 * fixed keys follow. A Failure's message always goes to standard error, and in JSON mode the
 * object still goes to standard output.
 */
#include "output.h"

#include <nlohmann/json.hpp>

#include <iostream>

namespace morlune::cli {

namespace {

using json = nlohmann::ordered_json;

// Text from files and command lines need not be UTF-8; it shows with
// replacement characters rather than failing the output.
std::string dumped(const json& doc, int indent = -1) {
    // An indent of -1 writes the object on one line; printDemo passes 2 for a multi-line document.
    return doc.dump(indent, ' ', false, json::error_handler_t::replace);
}

json valueOf(const Outcome::Value& value) {
    return std::visit([](const auto& v) { return json(v); }, value);
}

// Turns the exit status into the `error` string; any status besides the three listed reads
// "internal".
const char* errorKind(int status) {
    switch (status) {
        case exitUsage: return "usage";
        case exitNoInput: return "input";
        case exitCannotCreate: return "output";
        default: return "internal";
    }
}

}  // namespace

int print(const Outcome& outcome, bool asJson) {
    std::string message;
    int status = 0;
    if (outcome.result) {
        status = exitStatusOf(*outcome.result);
        message = resultMessage(outcome.operation, *outcome.result);
    } else {
        status = exitNotConnected;
        message = notConnectedMessage();
    }
    if (asJson) {
        json doc;
        doc["command"] = outcome.command;
        // A field named command replaces the subcommand name, and one named connected, result,
        // message or exit is overwritten below, since the object keeps one entry per key.
        for (const auto& [name, value] : outcome.fields) doc[name] = valueOf(value);
        if (!outcome.result) doc["connected"] = false;
        // result is null rather than absent when no connection opened, so every object carries the
        // key.
        doc["result"] = outcome.result ? json(*outcome.result) : json(nullptr);
        doc["message"] = message;
        doc["exit"] = status;
        std::cout << dumped(doc) << '\n';
        return status;
    }
    for (const auto& [name, value] : outcome.fields) std::cout << name << ": " << shown(value) << '\n';
    // Text mode shows each field as "name: value", then e.g. "result 0: <message>"; with no result
    // only the not-connected message follows the fields.
    if (outcome.result) std::cout << "result " << *outcome.result << ": ";
    std::cout << message << '\n';
    return status;
}

int print(const Failure& failure, bool asJson) {
    // Written to standard error in both modes, so standard output carries nothing but the JSON
    // object.
    std::cerr << "morlune: " << failure.message << '\n';
    if (!asJson) return failure.status;
    json doc;
    doc["command"] = failure.command ? json(*failure.command) : json(nullptr);
    doc["error"] = errorKind(failure.status);
    if (!failure.option.empty()) doc["option"] = failure.option;
    if (!failure.expected.empty()) doc["expected"] = failure.expected;
    if (failure.line != 0) doc["line"] = failure.line;
    doc["result"] = nullptr;
    doc["message"] = failure.message;
    doc["exit"] = failure.status;
    std::cout << dumped(doc) << '\n';
    return failure.status;
}

int printDemo(const std::string& address, bool asJson) {
    // Callbacks that runDemo calls as it goes; both stay silent under --json, where everything is
    // printed once at the end.
    const auto started = [asJson](const Demo& demo) {
        if (asJson) return;
        std::cout << "An emulated device listens on " << demo.address << ": port 8000 for the one-shot calls, port "
                  << demo.heldPort << " for held connections.\n";
    };
    const auto done = [asJson](const DemoJob& job, std::size_t number) {
        if (asJson) return;
        std::cout << '\n' << number << ". " << job.name << ": " << job.call << '\n';
        for (const auto& frame : job.frames) std::cout << "   " << frame << '\n';
        for (const auto& line : job.details) std::cout << "   " << line << '\n';
        std::cout << "   result " << job.result << ": " << job.message << '\n';
        std::cout << "   " << (job.problem.empty() ? "as expected" : "NOT as expected: " + job.problem) << '\n';
    };
    const Demo demo = runDemo(address, started, done);
    // A non-empty listenProblem means the emulated device never started: exit 1 with no job
    // summary, even under --json.
    if (!demo.listenProblem.empty()) {
        std::cerr << "morlune demo: cannot listen on " << address << ": " << demo.listenProblem
                  << " (choose another loopback address with --address)\n";
        return 1;
    }

    std::size_t good = 0;
    // A job counts as good when its problem text is empty; e.g. 7 good of 8 makes allGood false
    // and the exit status 1.
    for (const auto& job : demo.jobs) good += job.problem.empty() ? 1 : 0;
    const bool allGood = good == demo.jobs.size();
    if (!asJson) {
        std::cout << '\n' << good << " of " << demo.jobs.size() << " jobs went as expected.\n";
        return allGood ? 0 : 1;
    }
    json jobs = json::array();
    for (const auto& job : demo.jobs) {
        json entry;
        entry["job"] = job.name;
        entry["call"] = job.call;
        entry["result"] = job.result;
        entry["message"] = job.message;
        entry["ok"] = job.problem.empty();
        // The problem key appears only on jobs that went wrong.
        if (!job.problem.empty()) entry["problem"] = job.problem;
        entry["details"] = job.details;
        entry["frames"] = job.frames;
        jobs.push_back(entry);
    }
    json doc;
    doc["command"] = "demo";
    doc["address"] = demo.address;
    doc["held_port"] = demo.heldPort;
    doc["jobs"] = jobs;
    doc["ok"] = allGood;
    std::cout << dumped(doc, 2) << '\n';
    return allGood ? 0 : 1;
}

}  // namespace morlune::cli
