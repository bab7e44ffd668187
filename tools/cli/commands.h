// The client's subcommands, one module each (read_command.cpp, ...): plain
// functions that take the values already read and checked (morlune.cpp reads
// the command line) and call the library through include/morlune.h like any
// host. They return what happened, for output.cpp to show and for the demo
// to check; what they refuse (a file, a list) they throw as a Refusal before
// anything is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fleet_plan.h"
#include "outcome.h"

namespace morlune::cli {

struct ReadArgs {
    std::string address;    // dotted IPv4, read strictly
    Bytes command;          // at least 2 bytes
    std::int32_t replyLen = 0;
};
Outcome runRead(const ReadArgs& args);

struct WriteArgs {
    std::string address;
    Bytes command;          // at least 2 bytes
    Bytes data;
    std::string dataFile;   // raw bytes instead of `data` ("-": standard input)
};
Outcome runWrite(const WriteArgs& args);

struct BlackListArgs {
    std::string address;
    std::uint8_t device = 0;
    std::vector<std::string> numbers;  // numbers and ranges
    std::string file;                  // more numbers and ranges, or "-" for standard input
};
Outcome runBlackList(const BlackListArgs& args);
// The numbers of a black list from the arguments and a file, ascending and
// each once, with the repeats dropped; refused when the device could not
// take them whole.
struct BlackList {
    std::vector<std::uint32_t> numbers;
    std::uint64_t repeats = 0;
};
BlackList readBlackList(const std::vector<std::string>& numbers, const std::string& file);

struct PresenceArgs {
    std::string address;
    std::uint16_t port = 0;
    std::uint8_t device = 0;
};
Outcome runPresence(const PresenceArgs& args);

struct RawArgs {
    std::string address;
    std::int32_t port = 0;  // 1 to 65535, or any value the user passes on as it is
    Operation operation = Operation::comm;  // comm, get or send
    Bytes send;
    std::int32_t recvLen = 0;
    std::optional<std::int32_t> dataLen;  // send only; none: the number of bytes sent
};
Outcome runRaw(const RawArgs& args);

// morlune fleet: one call of read, write, blacklist or presence to each
// device of a fleet file, many at once. It shows its progress as it goes (a
// live line on a terminal, or --json events) and returns the exit status.
struct FleetArgs {
    Operation operation = Operation::blackList;  // read, write, blackList or presence
    std::string devicesFile;                     // the fleet file ("-": standard input)
    // What each call sends, as the single-device subcommands take it.
    Bytes command;                       // read, write: at least 2 bytes
    std::int32_t replyLen = 0;           // read
    Bytes data;                          // write
    std::string dataFile;                // write: raw bytes instead of `data`
    std::vector<std::string> numbers;    // blacklist
    std::string numbersFile;             // blacklist
    std::optional<std::uint8_t> device;  // for rows without one
    std::optional<std::uint16_t> port;   // presence: for rows without one
    // The run.
    fleet::Limits limits;
    int retries = 2;
    std::int64_t backoffMs = 2000;
    std::optional<std::uint64_t> seed;  // none: drawn, and shown in the report
    std::optional<fleet::MaxFailures> maxFailures;
    std::string maxFailuresText;  // as typed, for the report
    std::string report;           // paths, "" for none
    std::string retryFile;
    std::string resume;
};
int runFleet(const FleetArgs& args, bool json);

// The demo: one job is one subcommand run against the emulated device.
struct DemoJob {
    std::string name;
    std::string call;                  // the subcommand, as it would be typed
    std::vector<std::string> frames;   // as the device saw them
    std::vector<std::string> details;  // what the subcommand showed, "name: value"
    std::int32_t result = -1;
    std::string message;
    std::string problem;  // empty when all went as expected
};
struct Demo {
    std::string address;
    std::uint16_t heldPort = 0;
    std::string listenProblem;  // the device could not listen; no job ran
    std::vector<DemoJob> jobs;
};
// Runs the five jobs against a device on `address`, calling `started` once
// it listens and `done` after each job, so that lines show as they come.
Demo runDemo(const std::string& address, const std::function<void(const Demo&)>& started,
             const std::function<void(const DemoJob&, std::size_t number)>& done);

// "morlune X\nlibrary Y (path)": the client's version and the loaded library's.
std::string versionText();

}  // namespace morlune::cli
