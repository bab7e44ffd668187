/*
 * Runs the programs the capture tests need. posix_spawnp starts each child with stdout in a file
 * and stderr in a file or a pipe. Tcpdump runs tcpdump on lo: start() reads its stderr until it
 * reports listening, and finish() polls the growing pcap file until every TCP connection in it has
 * ended, then stops tcpdump with SIGINT and checks the kernel drop count it prints. Tshark runs
 * tshark with the dissector loaded and splits its field output into rows. Scratch files go in a
 * temporary folder per process, with one subfolder per test, and the folder is removed when the
 * whole run passed.
 */
#include "capture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <utility>
#include <sstream>

// Passed to posix_spawnp so each child gets this process's environment.
extern char** environ;

namespace capture {
namespace {

using Clock = std::chrono::steady_clock;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts argv with stdout to `outFile` and stderr to `errFile`, or to a pipe
// when errFile is empty.
Child spawn(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile) {
    Child child;
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens stdout itself and truncates it, so each run overwrites the last one's
    // output.
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (errFile.empty()) {
        // When the pipe cannot be made, the returned Child has pid -1 and no child is started.
        if (pipe(fds) != 0) return child;
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        // After the dup2 the child closes both pipe ends, so fd 2 is the only write end it keeps.
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // Failure leaves pid at -1, which every caller checks before using the Child.
    if (posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), environ) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end so that reading the pipe reaches end of file once the child
    // has exited.
    if (fds[1] >= 0) close(fds[1]);
    // With no child there is nothing to read, so the read end is closed and errPipe stays -1.
    if (child.pid < 0 && fds[0] >= 0) {
        close(fds[0]);
        fds[0] = -1;
    }
    child.errPipe = fds[0];
    return child;
}

// Gives the exit code, or 128 plus the signal number for a child killed by a signal (SIGINT, 2,
// gives 130), or -1 when waitpid fails.
int waitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether every TCP connection in a pcap file (Ethernet-framed lo) has ended:
// a FIN from each side, or a reset.
bool allClosed(const std::string& file) {
    const std::string bytes = slurp(file);
    auto u8 = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    auto u16 = [&](std::size_t at) { return static_cast<unsigned>(u8(at)) << 8 | u8(at + 1); };
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(u8(at)) | static_cast<std::uint32_t>(u8(at + 1)) << 8 |
               static_cast<std::uint32_t>(u8(at + 2)) << 16 | static_cast<std::uint32_t>(u8(at + 3)) << 24;
    };
    struct Ends {
        bool finFromLower = false, finFromHigher = false, reset = false;
    };
    std::map<std::pair<unsigned, unsigned>, Ends> connections;  // by (lower, higher) port
    // Skips the 24-byte pcap global header. Each record then has a 16-byte header whose captured
    // length sits at offset 8 and is read little-endian.
    std::size_t at = 24;
    while (at + 16 <= bytes.size()) {
        const std::size_t captured = u32(at + 8);
        const std::size_t packet = at + 16;
        // A record cut off at the end of the file stops the scan; a later call reads it once
        // tcpdump has written it all.
        if (packet + captured > bytes.size()) break;  // still being written
        // Ethernet (14 bytes), IPv4 carrying TCP.
        if (captured >= 14 + 20 + 14 && u16(packet + 12) == 0x0800 && u8(packet + 14 + 9) == 6) {
            // The IPv4 header length is the low nibble of its first byte in 4-byte words, so a
            // plain 20-byte header (nibble 5) puts TCP at packet + 34.
            const std::size_t tcp = packet + 14 + (u8(packet + 14) & 0x0Fu) * 4u;
            // Fourteen TCP bytes are needed to read the flags byte at offset 13.
            if (tcp + 14 <= packet + captured) {
                const unsigned from = u16(tcp), to = u16(tcp + 2), flags = u8(tcp + 13);
                // Keying by the sorted port pair puts both directions in one entry: between ports
                // 45000 and 8000, a FIN from 45000 sets finFromHigher.
                Ends& ends = connections[{std::min(from, to), std::max(from, to)}];
                if (flags & 0x04) ends.reset = true;
                if (flags & 0x01) (from < to ? ends.finFromLower : ends.finFromHigher) = true;
            }
        }
        at = packet + captured;
    }
    // An empty capture counts as not closed, so finish() keeps waiting rather than passing on a
    // file with no packets yet.
    if (connections.empty()) return false;
    for (const auto& [ports, ends] : connections)
        if (!ends.reset && !(ends.finFromLower && ends.finFromHigher)) return false;
    return true;
}

}  // namespace

// Both files are named run.out and run.err in the test's scratch folder, so every run in the same
// test replaces them. When the spawn fails, status stays -1 and out and err stay empty.
Ran run(const std::vector<std::string>& argv) {
    const std::string out = scratch("run.out");
    const std::string err = scratch("run.err");
    Ran ran;
    const Child child = spawn(argv, out, err);
    if (child.pid < 0) return ran;
    ran.status = waitExit(child.pid);
    ran.out = slurp(out);
    ran.err = slurp(err);
    return ran;
}

Tcpdump::Tcpdump(std::string file, std::string filter) : file_(std::move(file)), filter_(std::move(filter)) {}

// Stops tcpdump even when finish() was never reached, for example after a failed assertion.
Tcpdump::~Tcpdump() { stop(); }

// stdout goes to /dev/null and stderr to a pipe, where tcpdump prints its listening line and, at
// the end, its packet counts.
std::string Tcpdump::start() {
    // -U and --immediate-mode: each packet reaches the file as it is seen. A
    // small snapshot length gives the kernel's ring many slots (frames here
    // are at most a 1000-byte chunk), and -B a larger ring, so that a busy
    // machine does not make it drop packets.
    child_ = spawn({"tcpdump", "-i", "lo", "-n", "-U", "--immediate-mode", "-s", "4096", "-B", "8192", "-w", file_,
                    filter_},
                   "/dev/null", "");
    if (child_.pid < 0) return "tcpdump could not be started";
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        pollfd fd{child_.errPipe, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // poll gets the milliseconds left before the deadline. The loop ends when nothing arrives
        // in time or when drain() sees end of file.
        if (poll(&fd, 1, static_cast<int>(left)) <= 0 || !drain()) break;  // silent, or tcpdump ended
        if (said_.find("listening on") != std::string::npos) return {};
    }
    // On failure tcpdump is stopped first, so said_ holds all it wrote, and its first line becomes
    // the reason.
    stop();
    const auto end = said_.find('\n');
    return said_.empty() ? "tcpdump did not start listening on lo" : said_.substr(0, end);
}

std::string Tcpdump::finish() {
    bool closed = false;
    bool running = true;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Checks the file again about every 5 ms for at most 10 s, and stops early once tcpdump has
    // ended, using the last check made while it ran.
    while (!closed && running && Clock::now() < deadline) {
        closed = allClosed(file_);
        // Waiting on tcpdump's stderr wakes us early if it says something or ends.
        pollfd fd{child_.errPipe, POLLIN, 0};
        // The 5 ms poll paces the checks; drain() returning false means tcpdump has exited.
        if (!closed && poll(&fd, 1, 5) > 0) running = drain();
    }
    stop();
    if (!closed) return "the capture did not see every connection closed; tcpdump said: " + said_;
    // As it ends, tcpdump counts what the kernel could not hand it.
    const auto at = said_.find(" packets dropped by kernel");
    if (at != std::string::npos) {
        const auto line = said_.rfind('\n', at);
        const auto first = line == std::string::npos ? 0 : line + 1;
        if (said_.substr(first, at - first) != "0") return "tcpdump lost packets: " + said_.substr(first);
    }
    return {};
}

// A single read of at most 512 bytes, which blocks when nothing is waiting. finish() and start()
// poll first, and stop() calls it only after tcpdump has exited, when it reaches end of file.
bool Tcpdump::drain() {
    char buffer[512];
    const ssize_t got = read(child_.errPipe, buffer, sizeof buffer);
    if (got > 0) said_.append(buffer, static_cast<std::size_t>(got));
    return got > 0;
}

// SIGINT lets tcpdump flush the file and print its counts. The wait comes before the drain loop so
// the loop ends at end of file rather than blocking.
void Tcpdump::stop() {
    if (child_.pid < 0) return;
    kill(child_.pid, SIGINT);
    waitExit(child_.pid);
    while (drain()) {
    }
    close(child_.errPipe);
    // Resetting child_ to pid -1 makes a second stop(), such as the destructor's, do nothing.
    child_ = {};
}

Rows Tshark::fields(const std::string& filter, const std::vector<std::string>& names) const {
    // Fields are separated by '|' and repeated occurrences of one field are joined by ','. Rows
    // and split() depend on both.
    std::vector<std::string> argv = {"tshark", "-X", "lua_script:" + dissector(), "-r", file,
                                     "-T", "fields", "-E", "separator=|", "-E", "aggregator=,"};
    if (!filter.empty()) {
        argv.push_back("-Y");
        argv.push_back(filter);
    }
    // -2 makes tshark dissect in two passes, so a frame can refer to a later one, such as a
    // command's response_in.
    if (twoPass) argv.push_back("-2");
    // Each held port is passed as its own -o setting of the dissector's held_ports preference.
    for (const auto& port : heldPorts) {
        argv.push_back("-o");
        argv.push_back("morlune.held_ports:" + port);
    }
    for (const auto& name : names) {
        argv.push_back("-e");
        argv.push_back(name);
    }
    const Ran ran = run(argv);
    // These are EXPECT checks, not ASSERT, so the rows are still returned and parsed when tshark
    // failed.
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err.find("Lua"), std::string::npos) << ran.err;
    Rows rows;
    std::istringstream lines(ran.out);
    // One row per output line; an empty line gives a row with no fields.
    for (std::string line; std::getline(lines, line);) rows.push_back(split(line, '|'));
    return rows;
}

std::vector<std::string> Tshark::frames(const std::string& filter) const {
    std::vector<std::string> numbers;
    for (const auto& row : fields(filter, {"frame.number"})) numbers.push_back(row.at(0));
    return numbers;
}

namespace {

std::filesystem::path scratchRoot() {
    // The process id keeps concurrent test processes out of each other's folders.
    return std::filesystem::temp_directory_path() / ("morlune-capture-" + std::to_string(getpid()));
}

// The captures stay for a look when a test failed, and go otherwise.
class ScratchCleanup : public testing::Environment {
public:
    // Runs once after all tests. Passed() is true only when no test failed, and only then are the
    // captures removed.
    void TearDown() override {
        if (testing::UnitTest::GetInstance()->Passed()) {
            std::error_code ignored;
            std::filesystem::remove_all(scratchRoot(), ignored);
        } else if (std::filesystem::exists(scratchRoot())) {
            std::cerr << "captures kept in " << scratchRoot().string() << "\n";
        }
    }
};

// Registered during static initialisation, before main runs the tests; googletest owns the object
// and deletes it.
[[maybe_unused]] const testing::Environment* const cleanup = testing::AddGlobalTestEnvironment(new ScratchCleanup);

}  // namespace

// Called outside a test, there is no test info, so the file goes directly in the process's root
// folder.
std::string scratch(const std::string& name) {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::filesystem::path dir = scratchRoot();
    if (info != nullptr) {
        std::string test = std::string(info->test_suite_name()) + "." + info->name();
        // Parameterised names such as Read/ReadCapture.X/OnePiece contain slashes, which would
        // otherwise create nested folders.
        for (char& c : test)
            if (c == '/') c = '_';  // parameterised names
        dir /= test;
    }
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

std::string dissector() { return MORLUNE_DISSECTOR; }

std::string keptCapture(const std::string& name) { return std::string(MORLUNE_KEPT_CAPTURES) + "/" + name; }

// getline drops a trailing empty field, which the check below restores: "a|" gives {"a", ""},
// "a||b" gives {"a", "", "b"}, and "" gives no parts.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

}  // namespace capture
