// The emulator's control API under load: the latency of GET /api/devices,
// each request on a connection of its own, while 1000 connections sit idle
// and one client sends its request a byte a second, against the same request
// with nothing else open, in the same run. The two alternate in rounds.
//
//   morlune_bench_control [--requests=200] [--rounds=3] [--idle=1000] [--json=FILE]
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "morlune_sim/control.h"
#include "morlune_test/descriptors.h"
#include "morlune_test/http_client.h"
#include "morlune_test/loopback.h"
#include "report.h"

using namespace morlune::bench;
namespace sim = morlune::sim;
namespace test = morlune::test;

int main(int argc, char** argv) {
    const long requests = optionNumber(argc, argv, "requests", 200);
    const long rounds = optionNumber(argc, argv, "rounds", 3);
    const auto idleCount = static_cast<std::size_t>(optionNumber(argc, argv, "idle", 1000));
    const std::string json = option(argc, argv, "json", "");
    // Each idle connection holds a descriptor in this process on both the client and the server
    // side, hence twice the count, plus 200 spare for the rest: 2200 with the default of 1000 idle
    // connections.
    if (!test::allowOpenFiles(2 * idleCount + 200)) {
        std::fprintf(stderr, "this process may not open %zu files\n", 2 * idleCount + 200);
        return 1;
    }

    sim::FrameRing ring;
    // Every frame event of the emulator is added to the ring, and the control server is given both
    // the emulator and that ring.
    sim::Emulator emulator([&ring](const sim::FrameEvent& e) { ring.add(e); });
    emulator.keepRecords(false);
    sim::ControlServer control(emulator, ring);
    std::uint16_t port = 0;
    // The port comes out of the callback through `port`; it is set by control.start on the
    // loopback address chosen, and every request below goes there.
    const std::string address =
        test::listenOnFreeLoopback([&](const std::string& a) { port = control.start(a, 0); }, 0);
    emulator.start();
    const std::string host = address + ":" + std::to_string(port);
    const std::string request = test::httpRequest("GET", "/api/devices", host);

    std::vector<double> quiet, loaded;
    long failures = 0;
    // Each request opens its own connection, so a sample spans connect, send and answer; only
    // status 200 is timed, anything else is counted in failures, so a row can hold fewer samples
    // than requests × rounds.
    const auto measure = [&](std::vector<double>& into) {
        for (long i = 0; i < requests; ++i) {
            const auto start = Clock::now();
            test::HttpConnection connection(address, port);
            connection.send(request);
            if (connection.answer().status == 200)
                into.push_back(microsSince(start));
            else
                ++failures;
        }
    };
    for (long round = 0; round < rounds; ++round) {
        measure(quiet);
        // The idle connections and the slow sender live only to the end of this round's body, so
        // the next round's quiet pass starts with them closed.
        const test::IdleConnections idle(address, port, idleCount);
        const test::SlowSender slow(address, port, request);
        measure(loaded);
    }

    Report report("GET /api/devices on a new connection each, " + std::to_string(requests * rounds) +
                      " requests per row (µs)",
                  {{"open", "also open", 28},
                   {"p50_us", "p50", 9, 1},
                   {"p90_us", "p90", 9, 1},
                   {"p99_us", "p99", 9, 1},
                   {"max_us", "max", 9, 1},
                   {"answered", "answered", 9}});
    // Pointers to the two sample vectors keep the initializer list from copying them; percentile
    // 100 is the largest sample.
    for (const auto& [label, samples] :
         {std::pair{std::string("nothing"), &quiet},
          std::pair{std::to_string(idleCount) + " idle + 1 slow sender", &loaded}}) {
        report.add({label, percentile(*samples, 50), percentile(*samples, 90), percentile(*samples, 99),
                    percentile(*samples, 100), static_cast<long long>(samples->size())});
    }
    const bool written = report.write(json, "latency");
    control.stop();
    emulator.stop();
    if (failures != 0) std::fprintf(stderr, "%ld requests were not answered\n", failures);
    // Exits 0 only when every request was answered and the report was written.
    return failures == 0 && written ? 0 : 1;
}
