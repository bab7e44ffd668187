// What a subcommand did, as plain values: named fields in the order they are
// shown, and the library's result. output.cpp shows it as "name: value"
// lines or as one JSON object; the demo reads it instead.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "morlune_kit/wire.h"
#include "results.h"

namespace morlune::cli {

using kit::Bytes;

struct Outcome {
    using Value = std::variant<std::string, std::int64_t, bool>;

    Outcome(std::string name, Operation op) : command(std::move(name)), operation(op) {}

    // Sets a field, in place when it is there already, else last.
    void set(const std::string& name, Value value);
    void set(const std::string& name, const char* value) { set(name, Value(std::string(value))); }
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    void set(const std::string& name, T value) {
        set(name, Value(static_cast<std::int64_t>(value)));
    }
    // A text field, or "" when there is none.
    std::string text(const std::string& name) const;

    std::string command;
    Operation operation;
    std::vector<std::pair<std::string, Value>> fields;
    std::optional<std::int32_t> result;  // none: the held connection did not open
};

// A field's value as a line shows it.
std::string shown(const Outcome::Value& value);

// The connection and the cause of a result 1 of a write or a black list, the
// same fields and words for both.
void showResultOne(Outcome& outcome, FailedCall cause);

// Runs a library call and says how long it took, in whole milliseconds.
template <typename Call>
std::int32_t timed(Call call, std::int64_t& elapsedMs) {
    const auto start = std::chrono::steady_clock::now();
    const std::int32_t result = call();
    elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return result;
}

// The client refuses the command line or its input: nothing is sent. It
// says which option is at fault and what it takes, where one is.
struct Refusal : std::runtime_error {
    explicit Refusal(const std::string& message, int exit = exitUsage) : std::runtime_error(message), status(exit) {}

    int status;
    std::string option;       // the option or argument at fault
    std::string expected;     // what it takes
    std::uint64_t line = 0;   // the line of a file at fault, from 1
};

// A value the user typed that its reader refused: "--device: '300': out of
// range; expected a device number from 0 to 255".
Refusal valueRefusal(const std::string& option, const std::string& text, const std::string& problem,
                     const std::string& expected);

}  // namespace morlune::cli
