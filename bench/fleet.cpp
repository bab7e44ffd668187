// A rollout at scale: morlune fleet pushes a black list to a fleet that one
// morlune-sim process plays on a run of probed loopback addresses, a call
// per device, --parallel at once. Against the ideal, ceil(devices /
// parallel) times one push of the same list measured in the same run (the
// library paces a list, so a push takes the same time however many run
// beside it), with the client's peak resident memory and thread count; then
// again with a seeded share of the devices offline and retries.
//
//   morlune_bench_fleet [--devices=1000] [--parallel=250] [--list=1-130000] [--offline=10]
//                       [--retries=2] [--repeat=1] [--json=FILE]
//
// Every run writes when each device finished (for plot.py).
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "morlune_kit/values.h"
#include "morlune_test/loopback.h"
#include "morlune_test/process.h"
#include "report.h"

using namespace morlune::bench;
using nlohmann::json;

namespace {

// TMPDIR if set, else /tmp; the process id in the name keeps two concurrent runs from sharing
// files.
std::string temporary(const std::string& name) {
    return (std::getenv("TMPDIR") != nullptr ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) +
           "/morlune_bench_fleet_" + std::to_string(::getpid()) + "_" + name;
}

// What one run of a program took: its status, wall time, peak resident
// memory, the most threads it had at once, and its standard output.
struct Ran {
    // Stays -1 when the pipe cannot be made, when wait4 fails, or when the child ended by a signal
    // rather than by exiting.
    int status = -1;
    double seconds = 0;
    long peakKiB = 0;
    // The highest thread count seen; samples are taken about every 20 ms, so a shorter peak can
    // pass unseen.
    long threads = 0;
    std::string out;
};

// Reads the "Threads:" line of /proc/<pid>/status; substr(8) drops the label and stol skips the
// whitespace after it. A process already gone or a missing line gives 0.
long threadsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
    return 0;
}

// The words are taken by value because execv needs non-const char pointers, and argv points into
// them until the exec.
Ran runProgram(std::vector<std::string> words) {
    Ran ran;
    int out[2];
    // Both ends close on exec; dup2 below makes a copy of the write end as standard output, and
    // that copy stays open in the program.
    if (::pipe2(out, O_CLOEXEC) != 0) return ran;
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        // Standard error goes to /dev/null, so only standard output reaches the pipe and `out`.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The output is read as it comes, the thread count looked at between.
    pollfd readable{out[0], POLLIN, 0};
    // Each pass samples the threads, then waits up to 20 ms for output; a timeout just samples
    // again. End of file (once the child and anything it started close standard output) or a read
    // error ends the loop.
    for (;;) {
        ran.threads = std::max(ran.threads, threadsOf(child));
        if (::poll(&readable, 1, 20) <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        ran.out.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int raw = 0;
    rusage usage{};
    // wait4 reaps the child and fills in its resource use; on Linux ru_maxrss is in KiB.
    if (::wait4(child, &raw, 0, &usage) == child) {
        ran.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        ran.peakKiB = usage.ru_maxrss;
    }
    // The wall time runs from before fork until the child is reaped, output drain included.
    ran.seconds = microsSince(start) / 1e6;
    return ran;
}

// "127.0.1.3, 127.0.1.9-127.0.1.11" -> each address.
std::set<std::string> fromRuns(const std::string& runs) {
    // Pieces are split at commas, leading spaces trimmed, and each read as an address range of at
    // most 1 << 20 addresses; a piece that does not read is skipped. The set orders the addresses
    // and drops duplicates.
    std::set<std::string> addresses;
    std::istringstream in(runs);
    for (std::string run; std::getline(in, run, ',');) {
        run.erase(0, run.find_first_not_of(' '));
        const auto range = morlune::kit::readAddressRange(run, 1u << 20);
        if (!range.value) continue;
        for (std::uint32_t i = 0; i < range.value->count; ++i)
            addresses.insert(morlune::kit::dottedAddress(range.value->first + i));
    }
    return addresses;
}

struct Case {
    std::string name;
    // A percentage of the devices the emulator is told to keep offline; 0 asks for no fault.
    long offlinePercent = 0;
    long retries = 0;
};

struct Result {
    double single = 0;  // s
    double ideal = 0;
    Ran fleet;
    long done = 0;
    long failed = 0;
    long offline = 0;
    // Milliseconds from the fleet run's events, one per device whose finished event has a non-null
    // "ended".
    std::vector<double> finishedMs;  // when each device's part ended
};

Result rollout(const Case& c, long devices, long parallel, const std::string& list) {
    Result result;
    const std::string first = morlune::test::freeLoopbackBlock(static_cast<std::size_t>(devices));
    const std::uint32_t base = *morlune::kit::readAddress(first).value;
    std::vector<std::string> addresses;
    for (long i = 0; i < devices; ++i) addresses.push_back(morlune::kit::dottedAddress(base + static_cast<std::uint32_t>(i)));

    std::vector<std::string> simWords = {MORLUNE_SIM, "-q", "--listen",
                                         first + "-" + addresses.back() + ":8000"};
    // The fixed seed 7 asks the emulator for the same offline share in each run.
    if (c.offlinePercent > 0) simWords.insert(simWords.end(), {"--fault", "offline:" + std::to_string(c.offlinePercent) + "%:seed=7"});
    morlune::test::Program sim(simWords);
    std::set<std::string> offline;
    bool listening = false;
    // Lines are read until the emulator says it listens and, when a fault was asked, until its
    // "fault offline" line, whose address runs follow " devices: " (10 characters). If the output
    // ends first the loop ends and `listening` may stay false.
    while (const auto line = sim.line()) {
        if (line->rfind("listening on ", 0) == 0) listening = true;
        const std::size_t devicesSaid = line->find(" devices: ");
        if (line->rfind("fault offline", 0) == 0 && devicesSaid != std::string::npos)
            offline = fromRuns(line->substr(devicesSaid + 10));
        if (listening && (c.offlinePercent == 0 || line->rfind("fault offline", 0) == 0)) break;
    }
    if (!listening) {
        std::fprintf(stderr, "morlune-sim did not start on %s\n", simWords[3].c_str());
        return result;
    }
    sim.passThrough();
    result.offline = static_cast<long>(offline.size());

    const std::string fleetFile = temporary("fleet.csv");
    const std::string numbers = temporary("numbers.txt");
    {
        std::ofstream out(fleetFile);
        out << "address,device\n";
        for (const auto& address : addresses) out << address << ",1\n";
        std::ofstream(numbers) << list << '\n';
    }
    // One push of the same list to a device that is online, the yardstick.
    std::string single;
    // The first address that is not offline; with every device offline `single` stays empty.
    for (const auto& address : addresses)
        if (!offline.count(address)) {
            single = address;
            break;
        }
    const Ran one = runProgram({MORLUNE_CLI, "blacklist", single, "--device", "1", "--file", numbers});
    if (one.status != 0) std::fprintf(stderr, "the single push ended with %d\n", one.status);
    result.single = one.seconds;
    // With 1000 devices and --parallel 250 the ideal is 4 × one push; with 1001 devices it is 5 ×
    // one push.
    result.ideal = std::ceil(static_cast<double>(devices) / static_cast<double>(parallel)) * one.seconds;

    const std::string report = temporary("report.json");
    // --json puts one JSON object per line on standard output; the summary goes to the --report
    // file.
    result.fleet = runProgram({MORLUNE_CLI, "--json", "fleet", "blacklist", "--devices", fleetFile, "--file", numbers,
                               "--parallel", std::to_string(parallel), "--retries", std::to_string(c.retries),
                               "--seed", "1", "--report", report});
    std::istringstream events(result.fleet.out);
    for (std::string line; std::getline(events, line);) {
        // Parsing with exceptions off turns a line that is not JSON into a value that is not an
        // object, so it is skipped.
        const json event = json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "finished" && !event["ended"].is_null())
            result.finishedMs.push_back(event["at_ms"].get<double>());
    }
    std::ifstream in(report);
    const json doc = json::parse(in, nullptr, false);
    // If the report is missing or unreadable, done and failed stay 0, and the check in main then
    // marks the run failed unless no device was expected to be done.
    if (doc.is_object()) {
        result.done = doc["summary"]["ended"]["done"].get<long>();
        result.failed = doc["summary"]["ended"]["failed"].get<long>();
    }
    // The temporary files are removed before the emulator is stopped.
    for (const auto& path : {fleetFile, numbers, report}) std::remove(path.c_str());
    sim.stop();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const long devices = optionNumber(argc, argv, "devices", 1000);
    const long parallel = optionNumber(argc, argv, "parallel", 250);
    const std::string list = option(argc, argv, "list", "1-130000");
    const long offlinePercent = optionNumber(argc, argv, "offline", 10);
    const long retries = optionNumber(argc, argv, "retries", 2);
    // At least one run, whatever --repeat says.
    const long repeats = std::max(1L, optionNumber(argc, argv, "repeat", 1));
    const std::string jsonPath = option(argc, argv, "json", "");

    const std::vector<Case> cases = {
        {"all online", 0, 0},
        {std::to_string(offlinePercent) + "% offline, retries " + std::to_string(retries), offlinePercent, retries},
    };
    // snprintf truncates the title at 199 characters if the list text is long.
    char title[200];
    std::snprintf(title, sizeof title,
                  "morlune fleet blacklist of %s to %ld emulated devices, --parallel %ld: wall time against "
                  "ceil(devices / parallel) x one push",
                  list.c_str(), devices, parallel);
    Report report(title, {{"case", "case", -24},
                          {"run", "run", 3},
                          {"single_s", "one push s", 10, 2},
                          {"ideal_s", "ideal s", 8, 1},
                          {"wall_s", "wall s", 8, 1},
                          {"ratio", "ratio", 6, 3},
                          {"done", "done", 5},
                          {"failed", "failed", 6},
                          {"offline", "offline", 7},
                          {"peak_rss_mib", "peak RSS MiB", 12, 1},
                          {"threads", "threads", 7}});
    bool failed = false;
    for (long run = 1; run <= repeats; ++run) {
        for (const Case& c : cases) {
            const Result r = rollout(c, devices, parallel, list);
            // A rollout that returned early leaves ideal at 0, and the ratio is written as 0;
            // otherwise 9.2 s of wall time against an ideal of 8.0 s gives 1.15.
            const double ratio = r.ideal > 0 ? r.fleet.seconds / r.ideal : 0;
            report.add({c.name, static_cast<long long>(run), r.single, r.ideal, r.fleet.seconds, ratio,
                        static_cast<long long>(r.done), static_cast<long long>(r.failed),
                        static_cast<long long>(r.offline), static_cast<double>(r.fleet.peakKiB) / 1024.0,
                        static_cast<long long>(r.fleet.threads)});
            // The finish times of each case and run go to the report as a series of their own.
            report.series(c.name + ", run " + std::to_string(run), r.finishedMs);
            // Every online device done, every offline one failed, and nothing else.
            failed |= r.done + r.offline != devices || r.failed != r.offline;
        }
    }
    failed |= !report.write(jsonPath, "fleet", {{"list", list}});
    return failed ? 1 : 0;
}
