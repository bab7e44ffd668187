// The held read-and-acknowledge cycle with the operating system's small-send
// coalescing left on (the library's default) and switched off by the host on
// the handle (TCP_NODELAY), side by side against the same peer in one run.
//
// A cycle is what a host does to read by hand over a held connection: IPComm
// with a 5-byte read command and its 17-byte reply, then IPComm sending the
// 2-byte acknowledgement. The acknowledgement draws no answer, so the next
// cycle's command is a second small send while the first is still unconfirmed
// by the peer: with coalescing on, it waits for the peer's delayed TCP
// acknowledgement. The presence rows put iPonNet right after such an
// acknowledgement.
//
//   morlune_bench_coalescing [--cycles=100] [--json=FILE]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>
#include <vector>

#include "morlune.h"
#include "morlune_kit/wire.h"
#include "morlune_test/loopback.h"
#include "peer.h"
#include "report.h"

using namespace morlune::bench;
namespace kit = morlune::kit;

namespace {

constexpr int replyLength = 16;  // before the checksum

// The device: each read command is answered with its reply and checksum and
// then the 2-byte acknowledgement is taken; a presence query's two headers get
// their 8 and 6 bytes.
void serveDevice(int fd) {
    std::uint8_t command[5];
    while (readExact(fd, command, sizeof command)) {
        if (command[1] == kit::codePresence || command[1] == kit::codePresenceSecond) {
            const std::size_t length = command[1] == kit::codePresence ? 8 : 6;
            std::vector<std::uint8_t> answer(length, 0x55);
            answer[0] = command[0];
            if (!writeAll(fd, answer.data(), answer.size())) return;
            continue;
        }
        const kit::Bytes reply = kit::withSum(kit::Bytes(replyLength, 0x42));
        std::uint8_t ack[2];
        if (!writeAll(fd, reply.data(), reply.size()) || !readExact(fd, ack, sizeof ack)) return;
    }
}

struct Row {
    std::string coalescing;
    std::string cycle;
    double median = 0, p99 = 0, mean = 0;
    long failures = 0;
};

// One cycle: a read by hand and its acknowledgement, then iPonNet if asked.
bool cycle(std::int32_t sock, bool presence) {
    const kit::Bytes command = kit::commandHeader(1, 0x10);  // checksum included
    std::uint8_t reply[replyLength + 1];
    const std::uint8_t ack[2] = {0x02, 0x4F};
    bool ok = IPComm(5, command.data(), replyLength + 1, reply, 0, sock) == 0;
    ok = ok && IPComm(2, ack, 0, nullptr, 0, sock) == 0;
    if (presence) {
        std::uint8_t out[7];
        ok = ok && iPonNet(1, out, sock) == 0;
    }
    return ok;
}

Row measure(const std::string& address, std::uint16_t port, bool noDelay, bool presence, long cycles) {
    Row row{noDelay ? "off (TCP_NODELAY)" : "on (default)", presence ? "read+ack, iPonNet" : "read+ack"};
    const std::int32_t sock = ipConnectDevice(address.c_str(), port);
    if (sock < 0) {
        row.failures = -1;
        return row;
    }
    // The handle is the platform's socket: the host may set options on it.
    const int on = 1;
    if (noDelay) ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<double> times;
    row.failures += !cycle(sock, false);  // the first cycle never waits: nothing is unconfirmed yet
    for (long i = 0; i < cycles; ++i) {
        const auto start = Clock::now();
        row.failures += !cycle(sock, presence);
        times.push_back(microsSince(start) / 1000.0);
    }
    ipCloseDevice(sock);
    double sum = 0;
    for (double t : times) sum += t;
    row.median = percentile(times, 50);
    row.p99 = percentile(times, 99);
    row.mean = times.empty() ? 0 : sum / static_cast<double>(times.size());
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    const long cycles = optionNumber(argc, argv, "cycles", 100);
    const std::string json = option(argc, argv, "json", "");
    const std::string address = morlune::test::freeLoopbackAddress(0);
    ScriptedPeer peer(address.c_str(), 0, serveDevice);
    if (!peer.ok()) {
        std::fprintf(stderr, "no peer on %s\n", address.c_str());
        return 1;
    }

    Report report("Held cycles on loopback, " + std::to_string(cycles) + " per row (ms)",
                  {{"coalescing", "coalescing", 18},
                   {"cycle", "cycle", 18},
                   {"median_ms", "median", 8, 3},
                   {"p99_ms", "p99", 8, 3},
                   {"mean_ms", "mean", 8, 3},
                   {"failures", "failures", 8}});
    bool failed = false;
    for (const bool presence : {false, true}) {
        for (const bool noDelay : {false, true}) {
            const Row row = measure(address, peer.port(), noDelay, presence, cycles);
            report.add({row.coalescing, row.cycle, row.median, row.p99, row.mean, static_cast<long long>(row.failures)});
            failed |= row.failures != 0;
        }
    }
    failed |= !report.write(json, "cycles");
    return failed ? 1 : 0;
}
