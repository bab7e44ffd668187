// Runs a host against an emulator program, the way the README tells a host
// developer to:
//
//   against_sim SIM [SIM OPTIONS...] -- HOST [HOST ARGS...]
//
// starts `SIM SIM OPTIONS... --listen ADDRESS:8000 --listen ADDRESS:0` on a
// loopback address of its own (SIM may be a launcher and its arguments, such
// as Wine and a Windows build of the emulator), waits until it says it
// listens on both, runs
// `HOST HOST ARGS... ADDRESS HELD_PORT`, stops the emulator and exits with
// the host's status (1 when the emulator could not be started). The frame log
// is passed through, for the test's output.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "morlune_test/loopback.h"
#include "morlune_test/process.h"

namespace {

using morlune::test::Program;

// The emulator listening on the address, with its held connection's port, or
// nothing when it exited first (another program took the address after the
// probe).
std::unique_ptr<Program> startSim(std::vector<std::string> words, const std::string& address, std::string& heldPort) {
    words.insert(words.end(), {"--listen", address + ":8000", "--listen", address + ":0"});
    auto sim = std::make_unique<Program>(words);
    std::vector<std::string> ports;
    const std::string listening = "listening on " + address + ":";
    while (ports.size() < 2) {
        const auto line = sim->line();
        if (!line) return nullptr;
        std::cout << *line << '\n';
        if (line->rfind(listening, 0) != 0) continue;
        const std::string rest = line->substr(listening.size());
        ports.push_back(rest.substr(0, rest.find(' ')));
    }
    heldPort = ports[1];
    return sim;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> sim, host;
    bool pastSeparator = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (!pastSeparator && word == "--") {
            pastSeparator = true;
            continue;
        }
        (pastSeparator ? host : sim).push_back(word);
    }
    if (sim.empty() || host.empty()) {
        std::cerr << "usage: against_sim SIM [SIM OPTIONS...] -- HOST [HOST ARGS...]\n";
        return 2;
    }

    std::unique_ptr<Program> running;
    for (int attempt = 0; attempt < 8 && !running; ++attempt) {
        const std::string address = morlune::test::freeLoopbackAddress(8000);
        std::string heldPort;
        running = startSim(sim, address, heldPort);
        if (running) {
            host.push_back(address);
            host.push_back(heldPort);
        }
    }
    if (!running) {
        std::cerr << "against_sim: the emulator did not start listening\n";
        return 1;
    }
    // The frame log is passed on as it comes, so the emulator never blocks on a full pipe.
    std::cout.flush();
    running->passThrough();
    const int hostStatus = morlune::test::run(host);

    const int simStatus = running->stop();
    if (simStatus != 0) std::cerr << "against_sim: the emulator exited with " << simStatus << '\n';
    if (hostStatus != 0) std::cerr << "against_sim: the host exited with " << hostStatus << '\n';
    return hostStatus != 0 ? hostStatus : simStatus;
}
