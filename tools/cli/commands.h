// The client's subcommands, one module each (read.cpp, write.cpp, ...). A
// module registers its subcommand, options and action with add*(); its run*()
// calls the library through include/morlune.h like any host and returns what
// happened, for the action to print and for the demo to check.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "outcome.h"

namespace morlune::cli {

// What every subcommand shares: the output form, and the exit status the
// chosen subcommand's action leaves.
struct Common {
    bool json = false;
    int status = 0;
};

// Options several subcommands take alike.
void addAddress(CLI::App& sub, std::string& address);
void addPort(CLI::App& sub, std::int32_t& port);
// The action of a subcommand: run, print, keep the status.
template <typename Args, typename Run>
void setAction(CLI::App& sub, Common& common, std::shared_ptr<Args> args, Run run) {
    sub.callback([&common, args, run] { common.status = print(run(*args), common.json); });
}

struct ReadArgs {
    std::string address;
    std::string command;  // hex
    std::int32_t replyLen = 0;
};
Outcome runRead(const ReadArgs& args);
void addRead(CLI::App& app, Common& common);

struct WriteArgs {
    std::string address;
    std::string command;   // hex
    std::string data;      // hex
    std::string dataFile;  // raw bytes, instead of data
};
Outcome runWrite(const WriteArgs& args);
void addWrite(CLI::App& app, Common& common);

struct BlackListArgs {
    std::string address;
    std::int32_t device = 0;
    std::vector<std::string> numbers;  // numbers and ranges
    std::string file;                  // more numbers and ranges, or "-" for standard input
};
Outcome runBlackList(const BlackListArgs& args);
void addBlackList(CLI::App& app, Common& common);

struct PresenceArgs {
    std::string address;
    std::int32_t port = 0;
    std::int32_t device = 0;
};
Outcome runPresence(const PresenceArgs& args);
void addPresence(CLI::App& app, Common& common);

struct RawArgs {
    std::string address;
    std::int32_t port = 0;
    std::string operation = "comm";  // comm, get or send
    std::string send;                // hex
    std::int32_t recvLen = 0;
    std::int32_t dataLen = -1;       // send only; -1: the number of bytes sent
};
Outcome runRaw(const RawArgs& args);
void addRaw(CLI::App& app, Common& common);

void addDemo(CLI::App& app, Common& common);

// "morlune X\nlibrary Y (path)": the client's version and the loaded library's.
std::string versionText();

}  // namespace morlune::cli
