// One host holding N connections at once, one host thread per connection
// running IPComm in a loop: a 5-byte read command out, the 8-byte reply and
// its checksum back, against a loopback peer that serves all N on one thread.
// For each N: throughput, latency, failures, and the processor time of the
// whole process while every device is silent and every thread sits in its
// 2 s wait. The same loop written with plain POSIX calls runs as the physical
// limit, against the same peer.
//
//   morlune_bench_scale [--n=1,10,100,1000,4000] [--millis=3000] [--repeat=1] [--plain=1]
//                       [--peer=sim,own] [--json=FILE]
// --peer lists the peers that serve, side by side in the same run:
//   sim (where the tools are built): the project's device emulator, one for
//     the whole program, answers with its device model; for the silent part
//     the hosts switch to a command code whose reaction is silence.
//   own: the benchmark's own minimal epoll peer, silenced by a switch.
// With both, every N ends with the emulator's throughput as a share of the
// own peer's, per client: how close the emulator comes to a raw-socket peer.
// With --repeat=R each side runs R times per N, the peers and clients
// alternating in turn: throughput over all its runs, p50 and p99 the median
// of the runs' own, silent processor time the largest.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "morlune.h"
#include "morlune_kit/wire.h"
#include "morlune_test/loopback.h"
#include "peer.h"
#include "report.h"

#ifdef MORLUNE_BENCH_WITH_SIM
#include "morlune_sim/emulator.h"
#include "morlune_test/listen.h"
#endif

using namespace morlune::bench;

namespace {

constexpr int commandLength = 5;
constexpr int replyLength = 9;  // 8 reply bytes and their checksum
constexpr std::size_t threadStack = 128 * 1024;

// Device 1; the load reads code 30, the silent call code 31, which the
// emulator's scenario leaves unanswered. Neither is 02 4F, so the device
// model takes each as the next command straight after a reply.
constexpr std::uint8_t loadCommand[commandLength] = {0x01, 0x30, 0x00, 0x00, 0x31};
constexpr std::uint8_t silentCommand[commandLength] = {0x01, 0x31, 0x00, 0x00, 0x32};

// Where the connections go, and the reply every load exchange must bring.
class Peer {
public:
    virtual ~Peer() = default;
    virtual bool ok() const = 0;
    virtual const std::string& address() const = 0;
    virtual std::uint16_t port() const = 0;
    // Every device stops answering (the emulator needs nothing: the silent
    // command does it).
    virtual void silence() {}
    std::uint8_t expected[replyLength] = {};
};

class OwnPeer final : public Peer {
public:
    OwnPeer() : address_(morlune::test::freeLoopbackAddress(0)), peer_(address_.c_str(), commandLength, replyLength) {
        for (int i = 0; i < replyLength; ++i) expected[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    bool ok() const override { return peer_.ok(); }
    const std::string& address() const override { return address_; }
    std::uint16_t port() const override { return peer_.port(); }
    void silence() override { peer_.setSilent(true); }

private:
    std::string address_;
    FixedReplyPeer peer_;
};

#ifdef MORLUNE_BENCH_WITH_SIM
class SimPeer final : public Peer {
public:
    SimPeer() : emulator_() {  // no frame sink: nothing is logged
        namespace sim = morlune::sim;
        sim::Scenario scenario;
        scenario.on(loadCommand[0], loadCommand[1]).replyLength = replyLength - 1;
        sim::Reaction& quiet = scenario.on(silentCommand[0], silentCommand[1]);
        quiet.replyLength = replyLength - 1;
        quiet.fault = sim::Fault::silence;
        emulator_.keepRecords(false);  // millions of exchanges: keep no transcripts
        emulator_.setScenario(scenario);
        const sim::Bytes reply =
            morlune::kit::withSum(sim::paddedReply({}, replyLength - 1, loadCommand[0], loadCommand[1]));
        std::memcpy(expected, reply.data(), replyLength);
        try {
            const morlune::test::Endpoint at = morlune::test::listenAnyPort(emulator_);
            address_ = at.address;
            port_ = at.port;
        } catch (const std::system_error&) {
            return;
        }
        emulator_.start();
    }
    bool ok() const override { return port_ != 0; }
    const std::string& address() const override { return address_; }
    std::uint16_t port() const override { return port_; }

private:
    morlune::sim::Emulator emulator_;
    std::string address_;
    std::uint16_t port_ = 0;
};
#endif

struct Row {
    const char* client;
    long n;
    long connected = 0;
    double seconds = 0;
    std::uint64_t exchanges = 0;
    std::uint64_t failures = 0;
    double p50 = 0, p99 = 0;
    double loadCpuUsPerExchange = 0;
    double silentCpuMsPerS = 0;  // processor ms per wall second, whole process
    long silentWaiting = 0;      // threads seen inside their wait over the window
    std::uint64_t silentWrong = 0;  // silent-phase calls that did not end in -2 / false
};

struct Worker {
    int sock = -1;
    bool library = true;
    const std::uint8_t* expected = nullptr;  // the reply every load exchange must bring
    std::vector<double> samples;
    std::size_t sampleCap = 0;
    std::uint64_t exchanges = 0;
    std::uint64_t failures = 0;
    std::uint64_t silentWrong = 0;
};

struct Shared {
    std::atomic<int> phase{0};  // 0 wait, 1 load, 2 stop loading, 3 silent call
    std::atomic<long> inSilentCall{0};
    std::atomic<long> leftSilentCall{0};
};

struct ThreadArgs {
    Worker* worker;
    Shared* shared;
};

bool exchange(const Worker& w, const std::uint8_t* command, std::uint8_t* reply) {
    if (w.library) return IPComm(commandLength, command, replyLength, reply, 0, w.sock) == 0;
    return plainExchange(w.sock, command, commandLength, reply, replyLength);
}

void* workerMain(void* raw) {
    auto* args = static_cast<ThreadArgs*>(raw);
    Worker& w = *args->worker;
    Shared& s = *args->shared;
    std::uint8_t reply[replyLength];
    s.phase.wait(0);
    while (s.phase.load(std::memory_order_relaxed) == 1) {
        const auto start = Clock::now();
        const bool ok = exchange(w, loadCommand, reply) && std::memcmp(reply, w.expected, replyLength) == 0;
        const double micros = microsSince(start);
        ++w.exchanges;
        w.failures += !ok;
        if (w.samples.size() < w.sampleCap) w.samples.push_back(micros);
    }
    for (int p = s.phase.load(); p != 3; p = s.phase.load()) s.phase.wait(p);
    s.inSilentCall.fetch_add(1);
    w.silentWrong += exchange(w, silentCommand, reply);  // the device is silent: this must come back empty
    s.leftSilentCall.fetch_add(1);
    return nullptr;
}

double cpuMs() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

Row run(long n, bool library, double seconds, Peer* sharedPeer) {
    Row row{library ? "IPComm" : "plain", n};
    // The own peer is fresh for every run; the emulator serves them all.
    std::unique_ptr<Peer> own;
    if (sharedPeer == nullptr) own = std::make_unique<OwnPeer>();
    Peer& peer = sharedPeer != nullptr ? *sharedPeer : *own;
    if (!peer.ok()) {
        row.failures = static_cast<std::uint64_t>(n);
        return row;
    }
    std::vector<Worker> workers(static_cast<std::size_t>(n));
    for (Worker& w : workers) {
        w.library = library;
        w.expected = peer.expected;
        const char* address = peer.address().c_str();
        w.sock = library ? ipConnectDevice(address, peer.port()) : connectPlain(address, peer.port());
        if (w.sock >= 0) ++row.connected;
        w.sampleCap = static_cast<std::size_t>(std::max<long>(2000, 2000000 / n));
        w.samples.reserve(w.sampleCap);
    }
    Shared shared;
    std::vector<ThreadArgs> args(workers.size());
    std::vector<pthread_t> threads;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, threadStack);
    for (std::size_t i = 0; i < workers.size(); ++i) {
        if (workers[i].sock < 0) continue;
        args[i] = {&workers[i], &shared};
        pthread_t t;
        if (pthread_create(&t, &attr, workerMain, &args[i]) == 0) threads.push_back(t);
    }
    pthread_attr_destroy(&attr);
    const long running = static_cast<long>(threads.size());

    // Load.
    const double cpuBefore = cpuMs();
    const auto start = Clock::now();
    shared.phase.store(1);
    shared.phase.notify_all();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    shared.phase.store(2);
    // Every thread finishes its exchange in flight before it stops (each is
    // bounded by the 2 s wait).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    row.seconds = microsSince(start) / 1e6;
    const double loadCpu = cpuMs() - cpuBefore;

    // Silence: every thread makes one call that the device leaves unanswered.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    peer.silence();
    shared.phase.store(3);
    shared.phase.notify_all();
    const auto entering = Clock::now();
    while (shared.inSilentCall.load() < running && microsSince(entering) < 1.5e6)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Let the last threads get from their send into the wait, then measure
    // well inside the 2 s that every wait lasts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double silentBefore = cpuMs();
    const auto silentStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const double silentCpu = cpuMs() - silentBefore;
    const double silentWall = microsSince(silentStart) / 1e6;
    row.silentWaiting = shared.inSilentCall.load() - shared.leftSilentCall.load();
    row.silentCpuMsPerS = silentCpu / silentWall;

    for (const pthread_t t : threads) pthread_join(t, nullptr);
    std::vector<double> all;
    for (Worker& w : workers) {
        row.exchanges += w.exchanges;
        row.failures += w.failures;
        row.silentWrong += w.silentWrong;
        all.insert(all.end(), w.samples.begin(), w.samples.end());
        if (w.sock >= 0) library ? static_cast<void>(ipCloseDevice(w.sock)) : static_cast<void>(::close(w.sock));
    }
    // A connection that could not be opened, or got no thread, is a failure too.
    row.failures += static_cast<std::uint64_t>(n - running);
    row.p50 = percentile(all, 50);
    row.p99 = percentile(all, 99);
    row.loadCpuUsPerExchange = row.exchanges ? loadCpu * 1e3 / static_cast<double>(row.exchanges) : 0;
    return row;
}

void raiseDescriptorLimit(long n) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = static_cast<rlim_t>(2 * n + 256);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<long> counts = optionList(argc, argv, "n", "1,10,100,1000,4000");
    const double seconds = static_cast<double>(optionNumber(argc, argv, "millis", 3000)) / 1000.0;
    const bool plainToo = optionNumber(argc, argv, "plain", 1) != 0;
    const long repeats = std::max(1L, optionNumber(argc, argv, "repeat", 1));
    const std::string json = option(argc, argv, "json", "");
#ifdef MORLUNE_BENCH_WITH_SIM
    const std::string peerList = option(argc, argv, "peer", "sim,own");
#else
    const std::string peerList = option(argc, argv, "peer", "own");
#endif
    std::vector<std::string> peers;
    for (std::size_t at = 0; at <= peerList.size();) {
        const std::size_t comma = std::min(peerList.find(',', at), peerList.size());
        peers.push_back(peerList.substr(at, comma - at));
        at = comma + 1;
    }
    for (const std::string& name : peers) {
        if (name != "sim" && name != "own") {
            std::fprintf(stderr, "--peer is a list of sim and own\n");
            return 2;
        }
    }

    long largest = 0;
    for (const long n : counts) largest = std::max(largest, n);
    raiseDescriptorLimit(largest);

    std::unique_ptr<Peer> emulator;
    if (std::find(peers.begin(), peers.end(), "sim") != peers.end()) {
#ifdef MORLUNE_BENCH_WITH_SIM
        emulator = std::make_unique<SimPeer>();
        if (!emulator->ok()) {
            std::fprintf(stderr, "the emulator cannot listen on loopback\n");
            return 1;
        }
#else
        std::fprintf(stderr, "this build has no device emulator: --peer=sim is not available\n");
        return 2;
#endif
    }
    const bool sideBySide = emulator != nullptr && std::find(peers.begin(), peers.end(), "own") != peers.end();

    char title[240];
    std::snprintf(title, sizeof title,
                  "Held connections on loopback (peers: %s): N threads, each IPComm 5 -> 8 + 1 bytes in a loop "
                  "for %.1f s, %ld run(s); 'of own': exchanges/s as a share of the own peer's, same client",
                  peerList.c_str(), seconds, repeats);
    Report report(title, {{"client", "client", -7},
                          {"peer", "peer", -4},
                          {"n", "N", 6},
                          {"connected", "connected", 9},
                          {"seconds", "seconds", 7, 1},
                          {"exchanges", "exchanges", 10},
                          {"throughput", "exchanges/s", 11, 0},
                          {"of_own", "of own", 6, 3},
                          {"p50_us", "p50 us", 9, 1},
                          {"p99_us", "p99 us", 9, 1},
                          {"failures", "failures", 8},
                          {"cpu_us_per_exchange", "cpu us/x", 8, 2},
                          {"silent_cpu_ms_per_s", "silent cpu ms/s", 15, 3},
                          {"silent_waiting", "waiting", 7},
                          {"silent_wrong", "wrong", 5}});
    const int clients = plainToo ? 2 : 1;
    const int sideCount = clients * static_cast<int>(peers.size());
    bool failed = false;
    for (const long n : counts) {
        // Side k is client k % clients against peer k / clients. Every
        // repetition starts one side later, so that none always runs first;
        // the figures of a side combine its runs.
        std::vector<Row> sides(static_cast<std::size_t>(sideCount));
        std::vector<std::vector<double>> p50(sides.size()), p99(sides.size());
        for (long rep = 0; rep < repeats; ++rep) {
            for (int k = 0; k < sideCount; ++k) {
                const auto side = static_cast<std::size_t>((k + rep) % sideCount);
                const bool library = side % static_cast<std::size_t>(clients) == 0;
                const bool onEmulator = peers[side / static_cast<std::size_t>(clients)] == "sim";
                const Row r = run(n, library, seconds, onEmulator ? emulator.get() : nullptr);
                Row& total = sides[side];
                if (rep == 0) {  // names and counts from the first run, sums from zero
                    total = Row{r.client, r.n};
                    total.connected = r.connected;
                    total.silentWaiting = r.silentWaiting;
                }
                total.exchanges += r.exchanges;
                total.failures += r.failures;
                total.silentWrong += r.silentWrong;
                total.seconds += r.seconds;
                total.connected = std::min(total.connected, r.connected);
                total.silentWaiting = std::min(total.silentWaiting, r.silentWaiting);
                total.silentCpuMsPerS = std::max(total.silentCpuMsPerS, r.silentCpuMsPerS);
                total.loadCpuUsPerExchange += r.loadCpuUsPerExchange / static_cast<double>(repeats);
                p50[side].push_back(r.p50);
                p99[side].push_back(r.p99);
            }
        }
        auto throughput = [](const Row& r) { return r.seconds > 0 ? static_cast<double>(r.exchanges) / r.seconds : 0; };
        for (std::size_t side = 0; side < sides.size(); ++side) {
            Row& r = sides[side];
            const std::string& peer = peers[side / static_cast<std::size_t>(clients)];
            r.p50 = percentile(p50[side], 50);
            r.p99 = percentile(p99[side], 50);
            // The own peer's row of the same client.
            const std::size_t ownSide = side % static_cast<std::size_t>(clients) +
                                        static_cast<std::size_t>(clients) *
                                            static_cast<std::size_t>(std::find(peers.begin(), peers.end(), "own") -
                                                                     peers.begin());
            Report::Value share = std::string("-");
            if (sideBySide && throughput(sides[ownSide]) > 0) share = throughput(r) / throughput(sides[ownSide]);
            report.add({std::string(r.client), peer, static_cast<long long>(r.n), static_cast<long long>(r.connected),
                        r.seconds, static_cast<long long>(r.exchanges), throughput(r), share, r.p50, r.p99,
                        static_cast<long long>(r.failures), r.loadCpuUsPerExchange, r.silentCpuMsPerS,
                        static_cast<long long>(r.silentWaiting), static_cast<long long>(r.silentWrong)});
            failed |= r.failures != 0 || r.silentWrong != 0;
        }
    }
    failed |= !report.write(json, "scale", {{"peers", peerList}});
    return failed ? 1 : 0;
}
