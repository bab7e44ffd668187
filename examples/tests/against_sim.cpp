// Runs an example host against an installed emulator, the way the README
// tells a host developer to:
//
//   against_sim SIM [SIM OPTIONS...] -- HOST [HOST ARGS...]
//
// starts `SIM SIM OPTIONS... --listen ADDRESS:8000 --listen ADDRESS:0` on a
// loopback address of its own (SIM may be a launcher and its arguments, such
// as Wine and a Windows build of the emulator), waits until it says it listens on both, runs
// `HOST HOST ARGS... ADDRESS HELD_PORT`, stops the emulator and exits with
// the host's status (1 when the emulator could not be started). The frame log
// is passed through, for the test's output.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "morlune_test/loopback.h"
#include "morlune_test/process.h"

namespace {

using morlune::test::spawn;
using morlune::test::waitFor;

struct Running {
    pid_t pid;
    FILE* log;  // the emulator's standard output
    std::string heldPort;
};

// The emulator listening on the address, or nothing when it exited first
// (another program took the address after the probe).
std::optional<Running> startSim(const std::vector<std::string>& sim, const std::string& address) {
    // Close-on-exec: the emulator gets the writing end as its standard output
    // alone, so helpers it leaves running (Wine's) do not keep the log open.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<std::string> words = sim;
    words.insert(words.end(), {"--listen", address + ":8000", "--listen", address + ":0"});
    const pid_t pid = spawn(words, fds[1], true);
    close(fds[1]);
    FILE* log = fdopen(fds[0], "r");
    if (pid < 0 || log == nullptr) return std::nullopt;
    std::vector<std::string> ports;
    char line[4096];
    while (ports.size() < 2 && std::fgets(line, sizeof line, log) != nullptr) {
        std::cout << line;
        const std::string text(line);
        if (text.rfind("listening on " + address + ":", 0) != 0) continue;
        const std::string rest = text.substr(("listening on " + address + ":").size());
        ports.push_back(rest.substr(0, rest.find(' ')));
    }
    if (ports.size() < 2) {
        std::fclose(log);
        waitFor(pid);
        return std::nullopt;
    }
    return Running{pid, log, ports[1]};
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

    std::optional<Running> running;
    for (int attempt = 0; attempt < 8 && !running; ++attempt) {
        const std::string address = morlune::test::freeLoopbackAddress(8000);
        running = startSim(sim, address);
        if (running) {
            host.push_back(address);
            host.push_back(running->heldPort);
        }
    }
    if (!running) {
        std::cerr << "against_sim: the emulator did not start listening\n";
        return 1;
    }
    // The frame log is passed on as it comes, so the emulator never blocks on a full pipe.
    std::thread pump([log = running->log] {
        char line[4096];
        while (std::fgets(line, sizeof line, log) != nullptr) std::cout << line << std::flush;
    });
    std::cout.flush();
    const pid_t child = spawn(host, -1);
    const int hostStatus = child < 0 ? 127 : waitFor(child);

    // SIGINT, as Ctrl-C gives, to the emulator's whole group: Wine passes it
    // on to a Windows program as a console interrupt (SIGTERM would kill the
    // program outright), and a 32-bit program runs in a process of its own
    // beside the launcher's.
    kill(-running->pid, SIGINT);
    pump.join();
    std::fclose(running->log);
    const int simStatus = waitFor(running->pid);
    if (simStatus != 0) std::cerr << "against_sim: the emulator exited with " << simStatus << '\n';
    if (hostStatus != 0) std::cerr << "against_sim: the host exited with " << hostStatus << '\n';
    return hostStatus != 0 ? hostStatus : simStatus;
}
