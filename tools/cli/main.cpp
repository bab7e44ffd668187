// morlune: a command-line client for field devices, built on libmorlune. Each
// subcommand's module registers its own options and action.
#include <CLI/CLI.hpp>
#include <iostream>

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

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"morlune: talk to field devices over TCP/IPv4 through libmorlune"};
    app.footer(std::string(examples) + exitStatuses);
    app.require_subcommand(1);
    app.fallthrough();
    Common common;
    app.add_flag("--json", common.json, "Print one JSON object on standard output instead of lines");
    addRead(app, common);
    addWrite(app, common);
    addBlackList(app, common);
    addPresence(app, common);
    addRaw(app, common);
    addDemo(app, common);

    try {
        app.parse(argc, argv);  // runs the chosen subcommand's action
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : exitUsage;
    } catch (const UsageError& error) {
        std::cerr << "morlune: " << error.what() << '\n';
        return error.status;
    }
    return common.status;
}
