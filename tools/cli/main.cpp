// morlune: a command-line client for field devices, built on libmorlune. Each
// subcommand's module registers its own options and action.
#include <CLI/CLI.hpp>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string_view>

#include "commands.h"

using namespace morlune::cli;

namespace {

constexpr const char* exitStatuses = R"(

Exit status:
  the call's result code modulo 256: 0 is success, 1..6 are the codes of
  read, write, blacklist, presence and raw send; -1 shows as 255 and -2 as 254
  (presence and raw). Codes of the client itself: 64 the command line or its
  input is wrong, 66 an input file cannot be read, 69 ipConnectDevice returned
  -1 (presence and raw). demo exits 0 when every job went as expected, else 1.
)";

constexpr const char* examples = R"(
Examples:
  morlune demo
  morlune read 192.0.2.10 --cmd "01 10 00 00" --reply-len 16
  morlune write 192.0.2.10 --cmd "01 20 00 00" --data "DE AD BE EF"
  morlune blacklist 192.0.2.10 --device 1 100-200 250 300
  morlune blacklist 192.0.2.10 --device 1 --file numbers.txt
  morlune presence 192.0.2.10 9000 --device 5
  morlune raw 192.0.2.10 9000 --send "05 A0 00 00 A5" --recv-len 8
  morlune --json read 192.0.2.10 --cmd "01 10 00 00" --reply-len 16
Bytes are hex, two digits to a byte: "01 A0 00 00", "01A00000", "01:a0:00:00"
or "0x01,0xA0,0x00,0x00".)";

// --json is a flag of the whole command line, so it is honoured even when the
// line fails to parse.
bool wantsJson(int argc, char** argv) {
    for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i)
        if (std::string_view(argv[i]) == "--json") return true;
    return false;
}

// The subcommand the line names, if any, for the error report.
nlohmann::ordered_json commandOf(const CLI::App& app, int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        for (const CLI::App* sub : app.get_subcommands({}))
            if (sub->get_name() == argv[i]) return sub->get_name();
    return nullptr;
}

// An error of the client's own: one line on standard error, and with --json
// the same object every outcome has, with a null result.
int reportError(const CLI::App& app, int argc, char** argv, const std::string& message, int status) {
    std::cerr << "morlune: " << message << '\n';
    if (wantsJson(argc, argv)) {
        nlohmann::ordered_json doc;
        doc["command"] = commandOf(app, argc, argv);
        doc["error"] = status == exitNoInput ? "input" : "usage";
        doc["result"] = nullptr;
        doc["message"] = message;
        doc["exit"] = status;
        std::cout << doc.dump() << '\n';
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"morlune: talk to field devices over TCP/IPv4 through libmorlune"};
    app.footer(std::string(examples) + exitStatuses);
    app.require_subcommand(1);
    app.fallthrough();
    Common common;
    app.add_flag("--json", common.json,
                 "Print one JSON object on standard output instead of lines, errors included");
    app.set_version_flag("--version", versionText, "Print the client's version and the loaded library's");
    addRead(app, common);
    addWrite(app, common);
    addBlackList(app, common);
    addPresence(app, common);
    addRaw(app, common);
    addDemo(app, common);

    try {
        app.parse(argc, argv);  // runs the chosen subcommand's action
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) return app.exit(error);  // --help, --version
        if (!wantsJson(argc, argv)) {
            app.exit(error);
            return exitUsage;
        }
        return reportError(app, argc, argv, error.what(), exitUsage);
    } catch (const UsageError& error) {
        return reportError(app, argc, argv, error.what(), error.status);
    }
    return common.status;
}
