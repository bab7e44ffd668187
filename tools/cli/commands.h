// The client's subcommands, one module each (read.cpp, write.cpp, ...): plain
// functions that take the values already read and checked (main.cpp reads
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
