// How the client shows what happened: "name: value" lines, or with --json one
// JSON object on standard output for every outcome, the client's own
// refusals and failures included. Each returns the exit status.
#pragma once

#include <optional>
#include <string>

#include "commands.h"

namespace morlune::cli {

// A subcommand's outcome, the result last.
int print(const Outcome& outcome, bool json);

// The client's own failure: one line on standard error, and with --json the
// object every outcome has, with a null result and the `error` kind (usage,
// input or internal, from the status).
struct Failure {
    std::optional<std::string> command;  // the subcommand, if the line names one
    std::string message;
    int status = exitUsage;
    std::string option;    // the option at fault, if one is
    std::string expected;  // what it takes
    std::uint64_t line = 0;
};
int print(const Failure& failure, bool json);

// Runs the demo, showing each job as it ends, or one object at the end.
int printDemo(const std::string& address, bool json);

}  // namespace morlune::cli
