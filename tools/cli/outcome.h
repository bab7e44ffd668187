// What a subcommand did, and how it is shown: "name: value" lines, or one
// JSON object with --json, the result always last. The demo runs the same
// subcommands and reads their outcomes instead of printing them.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "morlune_kit/wire.h"
#include "results.h"

namespace morlune::cli {

using kit::Bytes;

struct Outcome {
    Outcome(std::string command, Operation op) : operation(op) { fields["command"] = std::move(command); }

    void set(const std::string& name, nlohmann::ordered_json value) { fields[name] = std::move(value); }
    std::string text(const std::string& name) const {
        return fields.contains(name) && fields[name].is_string() ? fields[name].get<std::string>() : std::string();
    }

    nlohmann::ordered_json fields;
    Operation operation;
    std::optional<std::int32_t> result;  // none: the held connection did not open
};

// Runs a library call and says how long it took, in whole milliseconds.
template <typename Call>
std::int32_t timed(Call call, std::int64_t& elapsedMs) {
    const auto start = std::chrono::steady_clock::now();
    const std::int32_t result = call();
    elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return result;
}

// Prints the outcome and returns the exit status.
int print(const Outcome& outcome, bool json);

// The command line or its input is wrong, found after parsing (bad hex, bad
// numbers, an unreadable file): nothing is called.
struct UsageError : std::runtime_error {
    explicit UsageError(const std::string& message, int exit = exitUsage) : std::runtime_error(message), status(exit) {}
    int status;
};

// Hex text of an option, or a UsageError that names the option and the token.
Bytes hexOption(const char* option, const std::string& text);
// A file's bytes ("-": standard input), or a UsageError with exitNoInput.
std::string readInput(const std::string& path);

}  // namespace morlune::cli
