// What the one-shot transactions cost beyond their fixed pauses. Each call is
// timed against a prompt loopback device on port 8000 and the pauses that the
// call must spend whatever the device does are taken off; the device answers
// at once, so no wait for it lasts. What is left is the library's own work
// (socket, connect, sends, polls, reads, close), the loopback, and how late
// the system wakes a sleeping thread. The same transaction written with plain
// POSIX calls and the same sleeps, to the same device in the same run, shows
// how much of it is the system's: the two alternate call by call.
//
//   morlune_bench_oneshot [--quick=1] [--warm-up=0] [--peer=own|sim] [--json=FILE]
//
// --peer=sim serves the transactions with the project's device emulator
// instead of the small scripted peer of bench/peer.cpp (where it is built).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "morlune.h"
#include "morlune_kit/lists.h"
#include "morlune_kit/pacing.h"
#include "morlune_kit/wire.h"
#include "morlune_test/loopback.h"
#include "peer.h"
#include "report.h"

#ifdef MORLUNE_BENCH_WITH_SIM
#include "morlune_sim/emulator.h"
#include "morlune_test/listen.h"
#endif

using namespace morlune::bench;
namespace kit = morlune::kit;

namespace {

constexpr std::uint16_t devicePort = 8000;
std::string deviceText;
const char* deviceAddress = nullptr;

// The pauses of a paced block of `blockLength` bytes, the lead one included.
double pacedPauseMs(int blockLength) {
    return static_cast<double>(kit::pacedSendMs(static_cast<std::size_t>(blockLength)));
}

// --- the host's buffers, made before the clock starts ---------------------------

struct Buffers {
    std::uint8_t cmd[5];
    std::vector<std::uint8_t> payload;  // reply room, data block, or list entries
    std::vector<std::uint32_t> numbers; // the list's numbers
};

Buffers readBuffers(int replyLen) {
    Buffers b{{0x01, promptRead, static_cast<std::uint8_t>(replyLen >> 8), static_cast<std::uint8_t>(replyLen), 0}, {}, {}};
    b.payload.resize(static_cast<std::size_t>(replyLen) + 1);
    return b;
}

Buffers writeBuffers(int dataLen) {
    Buffers b{{0x01, promptWrite, static_cast<std::uint8_t>(dataLen >> 8), static_cast<std::uint8_t>(dataLen), 0}, {}, {}};
    b.payload.assign(static_cast<std::size_t>(dataLen) + 1, 0x5A);
    return b;
}

// A list ending at `last`: one entry when last is 1, else every third number and last.
Buffers listBuffers(int last) {
    Buffers b{{}, {}, {}};
    if (last == 1) {
        b.numbers = {4242};
    } else {
        for (std::uint32_t n = 3; n < static_cast<std::uint32_t>(last); n += 3) b.numbers.push_back(n);
        b.numbers.push_back(static_cast<std::uint32_t>(last));
    }
    b.payload = kit::listEntries(b.numbers);
    return b;
}

// --- the library --------------------------------------------------------------

std::int32_t libraryRead(Buffers& b) {
    return IPGetData(4, b.cmd, b.cmd[2] * 256 + b.cmd[3], b.payload.data(), deviceAddress);
}
std::int32_t libraryWrite(Buffers& b) {
    return IPSendData(4, b.cmd, b.cmd[2] * 256 + b.cmd[3], b.payload.data(), deviceAddress);
}
std::int32_t libraryList(Buffers& b) {
    return IPsendBlack(7, static_cast<std::int32_t>(b.numbers.size()), b.payload.data(), deviceAddress);
}

// --- the same transactions in plain POSIX calls --------------------------------

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool readable(int fd, int seconds) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, seconds * 1000) > 0;
}

bool sendWhole(int fd, const std::uint8_t* bytes, int length) {
    return ::send(fd, bytes, static_cast<std::size_t>(length), MSG_NOSIGNAL) == length;
}

bool sendPaced(int fd, const std::uint8_t* block, int length) {
    pause(static_cast<int>(kit::pacingLeadMs));
    for (const kit::Chunk& chunk : kit::pacedChunks(static_cast<std::size_t>(length))) {
        if (!sendWhole(fd, block, static_cast<int>(chunk.length))) return false;
        block += chunk.length;
        if (chunk.pauseMs > 0) pause(static_cast<int>(chunk.pauseMs));
    }
    return true;
}

bool acknowledged(int fd, std::uint32_t seconds) {
    std::uint8_t answer[2];
    return readable(fd, static_cast<int>(seconds)) && ::recv(fd, answer, 2, 0) == 2 && kit::isAcknowledgement(answer);
}

std::int32_t plainRead(Buffers& b) {
    const int fd = connectPlain(deviceAddress, devicePort);
    if (fd < 0) return 1;
    const int replyLen = b.cmd[2] * 256 + b.cmd[3];
    b.cmd[4] = kit::sum8(b.cmd, 4);
    const auto wait = static_cast<int>(kit::readWaitSeconds(b.cmd[1], static_cast<std::size_t>(replyLen)));
    const auto cap = static_cast<int>(kit::chunkLength);
    std::int32_t result = 2;
    if (sendWhole(fd, b.cmd, 5)) {
        int got = 0;
        while (got < replyLen + 1 && readable(fd, wait)) {
            const auto r = ::recv(fd, b.payload.data() + got, static_cast<std::size_t>(std::min(cap, replyLen + 1 - got)), 0);
            if (r <= 0) break;
            got += static_cast<int>(r);
        }
        if (got == replyLen + 1 && kit::soundBlock(b.payload)) {
            const kit::Bytes ack = kit::acknowledgement();
            sendWhole(fd, ack.data(), 2);
            pause(100);
            result = 0;
        }
    }
    ::close(fd);
    return result;
}

std::int32_t plainWrite(Buffers& b) {
    const int fd = connectPlain(deviceAddress, devicePort);
    if (fd < 0) return 1;
    const int dataLen = b.cmd[2] * 256 + b.cmd[3];
    b.cmd[4] = kit::sum8(b.cmd, 4);
    b.payload[static_cast<std::size_t>(dataLen)] = kit::sum8(b.payload.data(), static_cast<std::size_t>(dataLen));
    const auto block = static_cast<std::size_t>(dataLen) + 1;
    std::int32_t result = 2;
    if (sendWhole(fd, b.cmd, 5) && sendPaced(fd, b.payload.data(), static_cast<int>(block))) {
        if (const std::uint32_t ms = kit::writeAckPauseMs(block)) pause(static_cast<int>(ms));
        result = acknowledged(fd, kit::writeAckWaitSeconds(block)) ? 0 : 3;
    }
    ::close(fd);
    return result;
}

std::int32_t plainList(Buffers& b) {
    const int fd = connectPlain(deviceAddress, devicePort);
    if (fd < 0) return 1;
    const kit::Bytes header = kit::blackListHeader(7);
    const kit::Bytes block = kit::listBlock(b.numbers);
    std::int32_t result = 2;
    if (sendWhole(fd, header.data(), 5) && sendPaced(fd, block.data(), static_cast<int>(block.size())))
        result = acknowledged(fd, kit::blackListAckWaitSeconds) ? 0 : 1;
    ::close(fd);
    return result;
}

struct Case {
    const char* name;
    std::uint8_t device;  // the emulator answers each case by its device number
    double pauseMs;  // the fixed pauses the call spends, even with a prompt device
    int repeats;
    Buffers (*buffers)(int size);
    int size;
    std::int32_t (*library)(Buffers&);
    std::int32_t (*plain)(Buffers&);
};

struct Row {
    const Case* c;
    int repeats;
    double libMedian, libMax, plainMedian, plainMax;
    long failures;
};

Row measure(const Case& c, int repeats, bool warmUp) {
    Row row{&c, repeats, 0, 0, 0, 0, 0};
    std::vector<double> lib, raw;
    // One untimed call of each side first, so that neither pays alone for a
    // cold start (the loader binding symbols, the first connection).
    if (warmUp && c.pauseMs < 1000) {
        for (auto side : {c.library, c.plain}) {
            Buffers b = c.buffers(c.size);
            b.cmd[0] = c.device;
            row.failures += side(b) != 0;
        }
    }
    for (int i = 0; i < 2 * repeats; ++i) {
        const bool library = (i % 4 == 0 || i % 4 == 3);  // L P P L: neither always goes first
        Buffers b = c.buffers(c.size);
        b.cmd[0] = c.device;
        const auto start = Clock::now();
        const std::int32_t result = library ? c.library(b) : c.plain(b);
        (library ? lib : raw).push_back(microsSince(start) / 1000.0 - c.pauseMs);
        row.failures += result != 0;
    }
    row.libMedian = percentile(lib, 50);
    row.libMax = percentile(lib, 100);
    row.plainMedian = percentile(raw, 50);
    row.plainMax = percentile(raw, 100);
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = optionNumber(argc, argv, "quick", 0) != 0;
    const bool warmUp = optionNumber(argc, argv, "warm-up", 1) != 0;
    const std::string json = option(argc, argv, "json", "");

    // A write pauses 1000 ms before its acknowledgement wait when the block is 20 bytes or more.
    const std::vector<Case> cases = {
        {"IPGetData reply 16", 1, 100, 30, readBuffers, 16, libraryRead, plainRead},
        {"IPGetData reply 4000", 2, 100, 30, readBuffers, 4000, libraryRead, plainRead},
        {"IPSendData data 10", 3, pacedPauseMs(11), 30, writeBuffers, 10, libraryWrite, plainWrite},
        {"IPSendData data 100", 4, pacedPauseMs(101) + 1000, 5, writeBuffers, 100, libraryWrite, plainWrite},
        {"IPSendData data 2500", 5, pacedPauseMs(2501) + 1000, 3, writeBuffers, 2500, libraryWrite, plainWrite},
        {"IPsendBlack 1 entry", 7, pacedPauseMs(8), 30, listBuffers, 1, libraryList, plainList},
        {"IPsendBlack bitmap to 150", 7, pacedPauseMs(6 + 19 + 1), 5, listBuffers, 150, libraryList, plainList},
    };

    const std::string peerName = option(argc, argv, "peer", "own");
    std::unique_ptr<ScriptedPeer> own;
#ifdef MORLUNE_BENCH_WITH_SIM
    std::unique_ptr<morlune::sim::Emulator> emulator;
#endif
    try {
        if (peerName == "own") {
            deviceText = morlune::test::listenOnFreeLoopback([&](const std::string& address) {
                own = std::make_unique<ScriptedPeer>(address.c_str(), devicePort, servePromptDevice);
                if (!own->ok()) throw std::system_error(std::make_error_code(std::errc::address_in_use), address);
            });
        } else if (peerName == "sim") {
#ifdef MORLUNE_BENCH_WITH_SIM
            morlune::sim::Scenario scenario;
            for (const Case& c : cases) {
                if (c.buffers == readBuffers) scenario.on(c.device, promptRead).replyLength = static_cast<std::size_t>(c.size);
                if (c.buffers == writeBuffers) scenario.on(c.device, promptWrite).dataLength = static_cast<std::size_t>(c.size);
            }
            emulator = std::make_unique<morlune::sim::Emulator>();
            emulator->keepRecords(false);
            emulator->setScenario(scenario);
            deviceText = morlune::test::listenDevice(*emulator);
            emulator->start();
#else
            std::fprintf(stderr, "this build has no device emulator: --peer=sim is not available\n");
            return 2;
#endif
        } else {
            std::fprintf(stderr, "--peer is own or sim\n");
            return 2;
        }
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "cannot listen on port %u of a loopback address: %s\n", devicePort, error.what());
        return 1;
    }
    deviceAddress = deviceText.c_str();

    std::vector<Row> rows;
    for (const Case& c : cases) {
        if (quick && c.pauseMs > 2000) continue;
        rows.push_back(measure(c, quick ? 1 : c.repeats, warmUp));
    }

    Report report("One-shot overhead on loopback (" + deviceText + ":" + std::to_string(devicePort) + ", " +
                      (peerName == "sim" ? "emulator" : "own") + " peer): time of the call minus its fixed pauses, ms",
                  {{"call", "call", -26},
                   {"calls", "calls", 5},
                   {"pauses_ms", "pauses", 7, 0},
                   {"lib_overhead_median_ms", "library median", 14, 3},
                   {"lib_overhead_max_ms", "library max", 11, 3},
                   {"plain_overhead_median_ms", "plain median", 12, 3},
                   {"plain_overhead_max_ms", "plain max", 9, 3},
                   {"failures", "failures", 8}});
    bool failed = false;
    for (const Row& r : rows) {
        report.add({std::string(r.c->name), static_cast<long long>(r.repeats), r.c->pauseMs, r.libMedian, r.libMax,
                    r.plainMedian, r.plainMax, static_cast<long long>(r.failures)});
        failed |= r.failures != 0;
    }
    failed |= !report.write(json, "oneshot", {{"peer", peerName}});
    return failed ? 1 : 0;
}
