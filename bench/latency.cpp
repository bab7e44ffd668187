// Round-trip latency of IPComm on loopback against the physical limit: the
// identical exchange (one send of 5 bytes, then poll and recv until the reply
// is in) written with plain POSIX calls, to the same peer in the same run.
// The two alternate in blocks so that drift of the machine hits both alike.
//
//   morlune_bench_latency [--rounds=40] [--per-round=250] [--json=FILE]
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "morlune.h"
#include "morlune_kit/wire.h"
#include "morlune_test/loopback.h"
#include "peer.h"
#include "report.h"

using namespace morlune::bench;

namespace {

struct Row {
    int replyLength;
    double libMedian, libP99, plainMedian, plainP99;
    long failures;
};

Row measure(int replyLength, long rounds, long perRound) {
    Row row{replyLength, 0, 0, 0, 0, 0};
    const std::string address = morlune::test::freeLoopbackAddress(0);
    FixedReplyPeer peer(address.c_str(), 5, replyLength);
    if (!peer.ok()) {
        row.failures = -1;
        return row;
    }
    const std::int32_t held = ipConnectDevice(address.c_str(), peer.port());
    const int plain = connectPlain(address.c_str(), peer.port());
    if (held < 0 || plain < 0) {
        row.failures = -1;
        return row;
    }
    const morlune::kit::Bytes header = morlune::kit::commandHeader(1, 0x30);
    const std::uint8_t* command = header.data();
    std::vector<std::uint8_t> reply(static_cast<std::size_t>(replyLength));
    std::vector<double> lib, raw;
    lib.reserve(static_cast<std::size_t>(rounds * perRound));
    raw.reserve(static_cast<std::size_t>(rounds * perRound));

    auto libCall = [&] {
        return IPComm(5, command, replyLength, reply.data(), 0, held) == 0;
    };
    auto plainCall = [&] { return plainExchange(plain, command, 5, reply.data(), replyLength); };

    for (int i = 0; i < 200; ++i) {  // warm up caches, branch predictors, the peer
        row.failures += !libCall();
        row.failures += !plainCall();
    }
    for (long r = 0; r < rounds; ++r) {
        // Alternate which side goes first, so neither always follows the other.
        for (int side = 0; side < 2; ++side) {
            const bool library = (side == 0) == (r % 2 == 0);
            for (long i = 0; i < perRound; ++i) {
                const auto start = Clock::now();
                const bool ok = library ? libCall() : plainCall();
                const double micros = microsSince(start);
                row.failures += !ok;
                (library ? lib : raw).push_back(micros);
            }
        }
    }
    ipCloseDevice(held);
    ::close(plain);
    row.libMedian = percentile(lib, 50);
    row.libP99 = percentile(lib, 99);
    row.plainMedian = percentile(raw, 50);
    row.plainP99 = percentile(raw, 99);
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    const long rounds = optionNumber(argc, argv, "rounds", 40);
    const long perRound = optionNumber(argc, argv, "per-round", 250);
    const std::string json = option(argc, argv, "json", "");

    std::vector<Row> rows;
    for (const int replyLength : {8, 256, 4096}) rows.push_back(measure(replyLength, rounds, perRound));

    Report report("IPComm round trip on loopback, 5-byte command, " + std::to_string(rounds * perRound) +
                      " calls per side and size (us)",
                  {{"reply", "reply", 6},
                   {"lib_median_us", "IPComm median", 13, 2},
                   {"lib_p99_us", "IPComm p99", 10, 2},
                   {"plain_median_us", "plain median", 12, 2},
                   {"plain_p99_us", "plain p99", 10, 2},
                   {"ratio_median", "ratio median", 12, 3},
                   {"ratio_p99", "ratio p99", 9, 3},
                   {"failures", "failures", 8}});
    bool failed = false;
    for (const Row& row : rows) {
        report.add({static_cast<long long>(row.replyLength), row.libMedian, row.libP99, row.plainMedian, row.plainP99,
                    row.libMedian / row.plainMedian, row.libP99 / row.plainP99, static_cast<long long>(row.failures)});
        failed |= row.failures != 0;
    }
    failed |= !report.write(json, "latency");
    return failed ? 1 : 0;
}
