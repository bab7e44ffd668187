// morlune: a command-line client for field devices, built on libmorlune.
// This file holds the command line: each subcommand's options are taken as
// text, read by the kit's strict readers into the plain arguments of the
// subcommand's module, and the module's outcome is printed (output.cpp).
#include <CLI/CLI.hpp>

#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morlune_kit/values.h"
#include "output.h"

using namespace morlune;
using namespace morlune::cli;

namespace {

// Printed after the examples in the top-level help. It should list every status that run and main
// can return: the result mapping, exitUsage, exitNoInput, exitSoftware and the fleet codes.
constexpr const char* exitStatuses = R"(

Exit status:
  the call's result code modulo 256: 0 is success, 1..6 are the codes of
  read, write, blacklist, presence and raw send; -1 shows as 255 and -2 as 254
  (presence and raw). Codes of the client itself: 64 the command line or its
  input is wrong (nothing was sent), 66 an input file cannot be read, 69
  ipConnectDevice returned -1 (presence and raw), 70 the client failed on its
  own (out of memory), 73 an output file cannot be written. demo exits 0
  when every job went as expected, else 1. fleet: 0 every device succeeded,
  1 some did not, 2 the failure budget stopped the run, 130 interrupted.
)";

// Shown in the top-level help footer; the addresses come from the documentation range 192.0.2.x.
constexpr const char* examples = R"(
Examples:
  morlune demo
  morlune read 192.0.2.10 --cmd "01 10 00 00" --reply-len 16
  morlune write 192.0.2.10 --cmd "01 20 00 00" --data "DE AD BE EF"
  morlune blacklist 192.0.2.10 --device 1 100-200 250 300
  morlune blacklist 192.0.2.10 --device 1 --file numbers.txt
  morlune presence 192.0.2.10 9000 --device 5
  morlune fleet blacklist --devices fleet.csv --file numbers.txt --report report.json
  morlune raw 192.0.2.10 9000 --send "05 A0 00 00 A5" --recv-len 8
  morlune --json read 192.0.2.10 --cmd "01 10 00 00" --reply-len 16
Bytes are hex, two digits to a byte: "01 A0 00 00", "01A00000", "01:a0:00:00"
or "0x01,0xA0,0x00,0x00". Addresses are dotted IPv4, four numbers from 0 to
255 without leading zeros; device numbers 0 to 255; ports 1 to 65535.)";

// Names that commandOf matches against argv. Only top-level subcommands appear here, so "fleet
// read" reports as "fleet".
constexpr const char* subcommands[] = {"fleet", "read", "write", "blacklist", "presence", "raw", "demo"};

// --json is a flag of the whole command line, so it is honoured even when the
// line fails to parse.
bool wantsJson(int argc, char** argv) {
    // The words are scanned without being parsed, so this works even when CLI11 refused the line.
    // Everything after a bare "--" is positional, so "read x -- --json" gives false.
    for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i)
        if (std::string_view(argv[i]) == "--json") return true;
    return false;
}

// The subcommand the line names, if any, for the error report.
std::optional<std::string> commandOf(int argc, char** argv) {
    // The outer loop runs over argv positions, so the earliest word equal to any listed name is
    // the one reported.
    for (int i = 1; i < argc; ++i)
        for (const char* name : subcommands)
            if (std::string_view(argv[i]) == name) return name;
    return std::nullopt;
}

// --- reading the options ---------------------------------------------------------

template <typename T>
T take(const std::string& option, const std::string& text, const kit::Reading<T>& reading,
       const std::string& expected) {
    // A Reading holds either a value or a problem. With no value, valueRefusal builds the Refusal
    // from the option, the text as typed, the problem and the expected form.
    if (!reading.value) throw valueRefusal(option, text, reading.problem, expected);
    return *reading.value;
}

std::string address(const std::string& text) {
    // The address is only validated; the text as typed is what the module receives.
    take("address", text, kit::readAddress(text), kit::expectedAddress);
    return text;
}

std::uint8_t deviceNumber(const std::string& text) {
    return take("--device", text, kit::readDeviceNumber(text), kit::expectedDeviceNumber);
}

std::int32_t length(const std::string& option, const std::string& text, std::int32_t most) {
    // The expected text is built from the same bound that is checked, for example "a length " plus
    // rangeText(0, most).
    return take(option, text, kit::readLength(text, most), "a length " + kit::rangeText(0, most));
}

// The expected form shown when an --as-is value fails kit::readInt32.
constexpr const char* expectedInt32 = "a signed 32-bit integer";

Bytes hex(const std::string& option, const std::string& text) {
    try {
        // parseHex reports bad text by throwing std::invalid_argument. It is turned into a Refusal
        // naming the option and giving an example of the accepted form.
        return kit::parseHex(text);
    } catch (const std::invalid_argument& refused) {
        Refusal refusal(option + ": " + refused.what());
        refusal.option = option;
        refusal.expected = "hex bytes, two digits each, such as \"01 A0 00 00\"";
        throw refusal;
    }
}

// A one-shot command: the library reads its byte 1 as the command code.
Bytes command(const std::string& text) {
    // The size is checked after parsing so the refusal can state the count, for example "1 byte"
    // for "01".
    Bytes bytes = hex("--cmd", text);
    if (bytes.size() < 2)
        throw valueRefusal("--cmd", text, std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte" : " bytes"),
                           "at least 2 bytes: the device number and the command code");
    return bytes;
}

// --- the subcommands ---------------------------------------------------------------

struct Common {
    // Bound to the top-level --json flag; each action passes it to print.
    bool json = false;
    // The status run returns. It stays 0 until a subcommand's action sets it.
    int status = 0;
};

// The options as typed, one set for all subcommands (one runs); the chosen
// one's action reads them.
struct Typed {
    // One Typed serves every subcommand, and several subcommands bind the same field (address,
    // cmd, device, port). Only one of them runs, so the fields never hold values from two
    // subcommands at once.
    std::string address;
    std::string port;
    std::string cmd;
    std::string replyLen;
    std::string data;
    std::string dataFile;
    std::string device;
    std::vector<std::string> numbers;
    std::string file;
    // Defaults are text, so they pass through the same readers as typed values.
    std::string op = "comm";
    std::string send;
    // A raw call without --recv-len therefore reads as length 0.
    std::string recvLen = "0";
    std::string dataLen;
    bool asIs = false;
    std::string demoAddress = "127.0.0.77";
    // fleet
    std::string devices;
    // Read by integer() in fleetRun, so these defaults must lie within its ranges: parallel
    // 1..512, retries 0..100, backoff 0..3600000.
    std::string parallel = "16";
    std::string perSite;
    std::string retries = "2";
    std::string backoffMs = "2000";
    std::string seed;
    std::string maxFailures;
    std::string report;
    std::string retryFile;
    std::string resume;
};

// Positional and required; its form is checked by address() when the action runs, not by CLI11.
void addAddress(CLI::App& sub, std::string& text) {
    sub.add_option("address", text, "Device address: dotted IPv4, four numbers from 0 to 255")->required();
}

// Runs a subcommand's module once its options are read, and prints.
template <typename Run>
void action(CLI::App& sub, Common& common, Run run) {
    // The callback runs inside app.parse, after the options are stored. A Refusal thrown by run()
    // leaves parse and run and is reported by main. Common is captured by reference, so it must
    // outlive the parse.
    sub.callback([&common, run] { common.status = print(run(), common.json); });
}

void addRead(CLI::App& app, Typed& t, Common& common) {
    auto* sub = app.add_subcommand("read", "One-shot read (IPGetData) from port 8000");
    addAddress(*sub, t.address);
    sub->add_option("--cmd", t.cmd, "Command bytes in hex, at least 2; the client adds room for the checksum")
        ->required();
    sub->add_option("--reply-len", t.replyLen, "Reply bytes expected before the reply's checksum")->required();
    sub->footer(R"(
Sends the command with its checksum, waits for replyLen bytes and their
checksum, checks it and acknowledges. Prints the frame, the reply and its
checksum. Exit status: the result, 0 to 4.
Example: morlune read 192.0.2.10 --cmd "01 10 00 00" --reply-len 16)");
    // The lambda reads t when the callback runs, so it sees the parsed text. A braced list is
    // evaluated left to right, so a bad address is refused before a bad --cmd or --reply-len.
    action(*sub, common, [&t] {
        return runRead({address(t.address), command(t.cmd),
                        length("--reply-len", t.replyLen, kit::largestOneShotLength)});
    });
}

void addWrite(CLI::App& app, Typed& t, Common& common) {
    auto* sub = app.add_subcommand("write", "One-shot write (IPSendData) to port 8000");
    addAddress(*sub, t.address);
    sub->add_option("--cmd", t.cmd, "Command bytes in hex, at least 2")->required();
    auto* dataHex = sub->add_option("--data", t.data, "Data bytes in hex");
    auto* dataFile =
        sub->add_option("--data-file", t.dataFile, "File whose raw bytes are the data ('-': standard input)");
    // Giving both is a CLI11 ParseError. Neither option is required.
    dataHex->excludes(dataFile);
    sub->footer(R"(
Sends the command and the data block, each with its checksum; blocks over 20
bytes are paced (a progress estimate shows on a terminal). Waits for 02 4F
unless the command code is B5 or B6. Exit status: the result, 0 to 4.
Example: morlune write 192.0.2.10 --cmd "01 20 00 00" --data "DE AD BE EF")");
    action(*sub, common, [&t] {
        // hex is applied to t.data even when --data was absent; the data file path is passed on as
        // text for the module to read.
        return runWrite({address(t.address), command(t.cmd), hex("--data", t.data), t.dataFile});
    });
}

void addBlackList(CLI::App& app, Typed& t, Common& common) {
    auto* sub = app.add_subcommand("blacklist", "One-shot black-list download (IPsendBlack) to port 8000");
    addAddress(*sub, t.address);
    sub->add_option("--device", t.device, "Device number, 0 to 255")->required();
    sub->add_option("numbers", t.numbers, "Numbers and ranges such as 100-200");
    sub->add_option("--file", t.file, "File of numbers and ranges ('#' comments; '-': standard input)");
    sub->footer(R"(
Numbers are sorted and each sent once; a list of two or more covers 1 to
130000, a single number may go up to 131071. The largest list takes about
22 s; on a terminal an estimate of the progress shows meanwhile (the library
reports none). Exit status: the result, 0, 1, 2 or 6.
Example: morlune blacklist 192.0.2.10 --device 1 100-200 250 --file more.txt)");
    // Only the address and the device number are read here; the numbers and the file go to the
    // module as text.
    action(*sub, common,
           [&t] { return runBlackList({address(t.address), deviceNumber(t.device), t.numbers, t.file}); });
}

void addPresence(CLI::App& app, Typed& t, Common& common) {
    auto* sub = app.add_subcommand("presence", "Presence query (iPonNet) over a held connection");
    addAddress(*sub, t.address);
    sub->add_option("port", t.port, "TCP port, 1 to 65535")->required();
    sub->add_option("--device", t.device, "Device number, 0 to 255")->required();
    sub->footer(R"(
Opens a held connection, runs the two-stage query and closes. Prints the seven
answer bytes when the device echoed its number. Exit status: 0, 3, 255 for -1,
or 69 when no connection opened.
Example: morlune presence 192.0.2.10 9000 --device 5)");
    action(*sub, common, [&t] {
        return runPresence({address(t.address), take("port", t.port, kit::readPort(t.port), kit::expectedPort),
                            deviceNumber(t.device)});
    });
}

void addRaw(CLI::App& app, Typed& t, Common& common) {
    auto* sub = app.add_subcommand("raw", "Held-connection exchange (IPComm, IPget or IPsend) of your own bytes");
    addAddress(*sub, t.address);
    sub->add_option("port", t.port, "TCP port, 1 to 65535 (with --as-is: any 32-bit value)")->required();
    // The option is checked by CLI11 at parse time, so a wrong name is a ParseError rather than a
    // Refusal, and the mapping below sees only comm, get or send.
    sub->add_option("--op", t.op, "comm (default), get or send")->check(CLI::IsMember({"comm", "get", "send"}));
    sub->add_option("--send", t.send, "Bytes to send, in hex, unchanged (no checksum is added)")->required();
    sub->add_option("--recv-len", t.recvLen, "comm, get: exact number of reply bytes");
    sub->add_option("--data-len", t.dataLen,
                    "send: the data length that sets the wait (0: no wait; default: bytes sent)");
    sub->add_flag("--as-is", t.asIs,
                  "Pass the port, --recv-len and --data-len on as any signed 32-bit values, as the library "
                  "takes them: the port's low 16 bits are used, a negative length gets the library's answer");
    sub->footer(R"(
ipConnectDevice, one exchange, ipCloseDevice. The bytes go out as given.
comm: receive --recv-len bytes. get: the same, then send 00 00. send: wait
for 02 4F as long as --data-len sets (docs/protocol.md#timing).
Exit status: 0, 1 (send), 254 for -2, 255 for -1, or 69 when no connection
opened.
Example: morlune raw 192.0.2.10 9000 --op get --send "05 A0 00 00 A5" --recv-len 8)");
    // sub is captured so the action can ask whether --data-len was given, since its empty text
    // cannot show that.
    action(*sub, common, [&t, sub] {
        const auto int32 = [&t](const std::string& option, const std::string& text) {
            // With --as-is any signed 32-bit value passes, negatives included. Otherwise the value
            // must be a length from 0 to kit::largestLength.
            return t.asIs ? take(option, text, kit::readInt32(text), expectedInt32)
                          : length(option, text, kit::largestLength);
        };
        RawArgs args;
        args.address = address(t.address);
        // With --as-is the port keeps all 32 bits. Without it, readPort limits the port to
        // 1..65535.
        args.port = t.asIs ? take("port", t.port, kit::readInt32(t.port), expectedInt32)
                           : take("port", t.port, kit::readPort(t.port), kit::expectedPort);
        // Anything but "get" or "send" maps to comm, which is also the default of t.op.
        args.operation = t.op == "get" ? Operation::get : t.op == "send" ? Operation::send : Operation::comm;
        args.send = hex("--send", t.send);
        args.recvLen = int32("--recv-len", t.recvLen);
        // Without --data-len, args.dataLen is left as RawArgs sets it.
        if (sub->count("--data-len") > 0) args.dataLen = int32("--data-len", t.dataLen);
        return runRaw(args);
    });
}

void addDemo(CLI::App& app, Typed& t, Common& common) {
    auto* sub =
        app.add_subcommand("demo", "Start an emulated device on loopback and run the five host jobs against it");
    sub->add_option("--address", t.demoAddress, "Loopback address for the emulated device (127.x.x.x)");
    sub->footer(R"(
Needs no free port on 127.0.0.1: the emulated device listens on port 8000 of
--address (default 127.0.0.77) and on a free port there for held connections.
Each job is one of the client's subcommands. Exit status: 0 when every job
went as expected, else 1.)");
    sub->callback([&t, &common] {
        // The demo address is read with the same reader as any other address.
        take("--address", t.demoAddress, kit::readAddress(t.demoAddress), kit::expectedAddress);
        common.status = printDemo(t.demoAddress, common.json);
    });
}

// --- fleet -----------------------------------------------------------------------------

std::int64_t integer(const std::string& option, const std::string& text, std::int64_t least, std::int64_t most) {
    // For example, integer("--parallel", "600", 1, 512) is refused with "a whole number " plus
    // rangeText(1, 512).
    return take(option, text, kit::readInteger(text, least, most), "a whole number " + kit::rangeText(least, most));
}

// The upper bound for both --parallel and --per-site.
constexpr std::int64_t mostParallel = 512;

// --max-failures: a number of devices, or a percentage of those to call.
fleet::MaxFailures maxFailures(const std::string& text) {
    constexpr const char* expected = "a number of devices from 1, or a percentage from 1% to 100%";
    fleet::MaxFailures most;
    // A trailing '%' selects a percentage: "5%" gives percent true and value 5, while "5" means
    // five devices, up to kit::largestLength.
    most.percent = text.ends_with('%');
    // The sign is stripped before reading, but any refusal still quotes the text as typed.
    const std::string number = most.percent ? text.substr(0, text.size() - 1) : text;
    // The least value is 1, so "0" and "0%" are refused, and the cast to unsigned cannot wrap.
    most.value = static_cast<std::uint64_t>(
        take("--max-failures", text, kit::readInteger(number, 1, most.percent ? 100 : kit::largestLength), expected));
    return most;
}

// The options every fleet operation takes, and its action.
template <typename Read>
void fleetRun(CLI::App& sub, Typed& t, Common& common, Operation operation, Read readRequest) {
    // Added to each fleet operation. All of them bind the same Typed fields, as the single-device
    // subcommands do.
    sub.add_option("--devices", t.devices,
                   "Fleet file: a header naming the columns address, device, site and port, then one device a line "
                   "('-': standard input)")
        ->required();
    sub.add_option("--device", t.device, "Device number for rows without one, 0 to 255");
    sub.add_option("--parallel", t.parallel, "Calls at once, 1 to " + std::to_string(mostParallel) + " (default 16)");
    sub.add_option("--per-site", t.perSite, "Calls at once to one site (default: no such cap)");
    sub.add_option("--retries", t.retries, "Retries of a device that was offline or whose exchange broke off (default 2)");
    sub.add_option("--backoff-ms", t.backoffMs, "Delay before the first retry, doubling with each, with jitter (default 2000)");
    sub.add_option("--seed", t.seed, "Seed of the jitter, to repeat a run's delays (default: drawn, shown in the report)");
    sub.add_option("--max-failures", t.maxFailures, "Stop starting devices once N of them failed, or P% of the fleet");
    sub.add_option("--report", t.report, "Write the report, one entry per device and a summary, as JSON");
    sub.add_option("--retry-file", t.retryFile, "Write the rows that did not succeed, as a fleet file");
    sub.add_option("--resume", t.resume, "Leave out the devices this earlier report records as done");
    // sub is a subcommand held by the app tree, so the reference stays valid through the parse.
    // readRequest runs first, so a bad operation option is reported before a bad --parallel or
    // --retries.
    sub.callback([&t, &common, &sub, operation, readRequest] {
        FleetArgs args;
        args.operation = operation;
        args.devicesFile = t.devices;
        readRequest(args);
        // Optional settings are read only when given; otherwise FleetArgs keeps its own values.
        if (sub.count("--device") > 0) args.device = deviceNumber(t.device);
        // The cast cannot wrap, since the value read lies in 1..512.
        args.limits.parallel = static_cast<std::size_t>(integer("--parallel", t.parallel, 1, mostParallel));
        if (sub.count("--per-site") > 0)
            args.limits.perSite = static_cast<std::size_t>(integer("--per-site", t.perSite, 1, mostParallel));
        args.retries = static_cast<int>(integer("--retries", t.retries, 0, 100));
        args.backoffMs = integer("--backoff-ms", t.backoffMs, 0, 3600 * 1000);
        // The seed is read as a signed 64-bit number, so only 0 to INT64_MAX are accepted.
        if (sub.count("--seed") > 0)
            args.seed = static_cast<std::uint64_t>(integer("--seed", t.seed, 0, std::numeric_limits<std::int64_t>::max()));
        // The text as typed is kept beside the parsed value.
        if (sub.count("--max-failures") > 0) {
            args.maxFailures = maxFailures(t.maxFailures);
            args.maxFailuresText = t.maxFailures;
        }
        // Each of these is an empty string when its option was not given.
        args.report = t.report;
        args.retryFile = t.retryFile;
        args.resume = t.resume;
        common.status = runFleet(args, common.json);
    });
}

void addFleet(CLI::App& app, Typed& t, Common& common) {
    auto* fleet = app.add_subcommand("fleet", "One call to each device of a fleet file, many at once");
    // An operation must be named. fallthrough passes options the operation does not know up to
    // fleet and the top level, so --json can come after the subcommands.
    fleet->require_subcommand(1);
    fleet->fallthrough();
    fleet->footer(R"(
Each device is called as the single-device subcommand calls it, on worker
threads, --parallel at once. Devices that were offline or whose exchange
broke off are retried; the others are not. A live line shows the progress on
a terminal; with --json, one JSON object a line for each event, then the
summary. Ctrl-C stops starting devices and lets the calls in flight end (a
second one abandons them); the report and the retry file are still written.
Exit status: 0 every device succeeded, 1 some did not, 2 the failure budget
stopped the run, 130 interrupted; 64 and 66 as for the other subcommands
(the fleet file's refusals name the line), 73 an output file cannot be
written.
Example: morlune fleet blacklist --devices fleet.csv --file numbers.txt
           --parallel 64 --per-site 4 --max-failures 5% --report report.json
           --retry-file failed.csv
docs/fleet.md explains the fleet file, the report and the retry file.)");

    auto* read = fleet->add_subcommand("read", "IPGetData from each device");
    read->add_option("--cmd", t.cmd, "Command bytes in hex, at least 2; byte 0 becomes each row's device")->required();
    read->add_option("--reply-len", t.replyLen, "Reply bytes expected before the reply's checksum")->required();
    fleetRun(*read, t, common, Operation::read, [&t](FleetArgs& args) {
        args.command = command(t.cmd);
        args.replyLen = length("--reply-len", t.replyLen, kit::largestOneShotLength);
    });

    auto* write = fleet->add_subcommand("write", "IPSendData to each device");
    write->add_option("--cmd", t.cmd, "Command bytes in hex, at least 2; byte 0 becomes each row's device")->required();
    auto* dataHex = write->add_option("--data", t.data, "Data bytes in hex");
    auto* dataFile =
        write->add_option("--data-file", t.dataFile, "File whose raw bytes are the data ('-': standard input)");
    dataHex->excludes(dataFile);
    fleetRun(*write, t, common, Operation::write, [&t](FleetArgs& args) {
        args.command = command(t.cmd);
        args.data = hex("--data", t.data);
        args.dataFile = t.dataFile;
    });

    auto* blackList = fleet->add_subcommand("blacklist", "IPsendBlack to each device");
    blackList->add_option("numbers", t.numbers, "Numbers and ranges such as 100-200");
    blackList->add_option("--file", t.file, "File of numbers and ranges ('#' comments; '-': standard input)");
    fleetRun(*blackList, t, common, Operation::blackList, [&t](FleetArgs& args) {
        args.numbers = t.numbers;
        args.numbersFile = t.file;
    });

    auto* presence = fleet->add_subcommand("presence", "ipConnectDevice, iPonNet, ipCloseDevice for each device");
    presence->add_option("--port", t.port, "TCP port for rows without one, 1 to 65535");
    // presence is captured so the request can ask whether --port was given.
    fleetRun(*presence, t, common, Operation::presence, [&t, presence](FleetArgs& args) {
        // When --port is absent, args.port is left as FleetArgs sets it.
        if (presence->count("--port") > 0) args.port = take("--port", t.port, kit::readPort(t.port), kit::expectedPort);
    });
}

int run(int argc, char** argv) {
    // app, common and typed live in run for the whole parse, because every callback holds
    // references to them.
    CLI::App app{"morlune: talk to field devices over TCP/IPv4 through libmorlune"};
    app.footer(std::string(examples) + exitStatuses);
    app.require_subcommand(1);
    // Lets top-level options such as --json follow the subcommand's own options.
    app.fallthrough();
    Common common;
    Typed typed;
    app.add_flag("--json", common.json,
                 "Print one JSON object on standard output instead of lines, errors included");
    app.set_version_flag("--version", versionText, "Print the client's version and the loaded library's");
    addRead(app, typed, common);
    addWrite(app, typed, common);
    addBlackList(app, typed, common);
    addPresence(app, typed, common);
    addRaw(app, typed, common);
    addDemo(app, typed, common);
    addFleet(app, typed, common);

    try {
        // A Refusal or other exception thrown by an action is not caught here; it reaches main.
        app.parse(argc, argv);  // runs the chosen subcommand's action
    } catch (const CLI::ParseError& error) {
        // A ParseError with exit code 0 is help or version output, which app.exit prints with its
        // own status.
        if (error.get_exit_code() == 0) return app.exit(error);  // --help, --version
        // Without --json, CLI11 prints its message, but the status is exitUsage rather than
        // CLI11's code.
        if (!wantsJson(argc, argv)) {
            app.exit(error);
            return exitUsage;
        }
        // With --json the parse error is printed as a Failure; no option, expected form or line is
        // known here.
        return print(Failure{commandOf(argc, argv), error.what(), exitUsage, {}, {}, 0}, true);
    }
    return common.status;
}

}  // namespace

int main(int argc, char** argv) {
    // Taken from argv rather than Common, because Common is gone once an exception has left run.
    const bool json = wantsJson(argc, argv);
    const auto failed = [&](const std::string& message, int status) {
        return print(Failure{commandOf(argc, argv), message, status, {}, {}, 0}, json);
    };
    // A Refusal keeps its own status, option, expected form and line. Every other exception is
    // reported with exitSoftware.
    try {
        return run(argc, argv);
    } catch (const Refusal& refusal) {
        return print(
            Failure{commandOf(argc, argv), refusal.what(), refusal.status, refusal.option, refusal.expected, refusal.line},
            json);
    } catch (const std::bad_alloc&) {
        return failed("not enough memory for this call", exitSoftware);
    } catch (const std::exception& error) {
        return failed(std::string("internal error: ") + error.what(), exitSoftware);
    } catch (...) {
        // Anything thrown that does not derive from std::exception.
        return failed("internal error", exitSoftware);
    }
}
