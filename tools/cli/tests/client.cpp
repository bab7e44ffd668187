/*
 * Runs the client as a real child process through /bin/sh for the tests. Both morlune() and
 * Running go through spawn, which puts the shell in a process group of its own. morlune() reads
 * all of standard output, then waits, and returns the exit status, the peak memory and the JSON
 * object if the output parses as one. Running keeps the pipe open, so a test can read lines as
 * they arrive, signal the group, or close its end before finish() drains the rest and reaps the
 * child.
 */
#include "client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

namespace morlune::clienttest {

namespace {

std::string shellWord(const std::string& word) {
    std::string quoted = "'";
    // A quote cannot appear inside single quotes, so each ' becomes '\'' (close, escaped quote,
    // reopen): it's becomes 'it'\''s'.
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The shell line that runs the client with these words.
std::string commandLine(const std::vector<std::string>& words) {
    std::string line = client();
    for (const auto& word : words) {
        line += ' ';
        line += shellWord(word);
    }
    return line;
}

// Starts `line` in the shell, in a process group of its own, with standard
// output to `out`, standard error and input to /dev/null.
pid_t spawn(const std::string& line, int out) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        ::dup2(out, STDOUT_FILENO);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDERR_FILENO);
        ::dup2(null, STDIN_FILENO);
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Both parent and child set the group, so it exists before either goes on, whichever runs
    // first; the kill to -child_ depends on it.
    if (child > 0) ::setpgid(child, child);
    return child;
}

}  // namespace

std::string client() {
    const char* command = std::getenv("MORLUNE_CLI_COMMAND");
    // A non-empty MORLUNE_CLI_COMMAND overrides the build's own client; an empty one counts as
    // unset.
    return command != nullptr && *command != '\0' ? command : MORLUNE_CLI;
}

std::string scratchFile(const std::string& name) {
    // The pid keeps concurrent runs of the suite apart, and the name keeps cases apart.
    return ::testing::TempDir() + "/cli_" + std::to_string(::getpid()) + "_" + name;
}

bool otherClient() {
    const char* command = std::getenv("MORLUNE_CLI_COMMAND");
    return command != nullptr && *command != '\0';
}

Outcome morlune(const std::vector<std::string>& words, const std::string& shellFirst) {
    Outcome run;
    int out[2];
    // If no pipe can be made, the Outcome stays at status -1 with empty output.
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    const pid_t child = spawn(shellFirst + commandLine(words), out[1]);
    ::close(out[1]);
    char chunk[4096];
    // All output is read before waiting, so a child that fills the pipe cannot block while the
    // parent waits on it.
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) run.out.append(chunk, static_cast<std::size_t>(n));
    ::close(out[0]);
    int raw = 0;
    rusage usage{};
    if (child < 0 || ::wait4(child, &raw, 0, &usage) != child) return run;
    // A child ended by a signal is reported as -1, like a failed wait.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    // wait4 reports the largest resident set among the shell and the children it waited for, in
    // KiB on Linux.
    run.peakKiB = usage.ru_maxrss;
    // Parsing without exceptions yields a discarded value for non-JSON output, so doc.is_object()
    // is false.
    run.doc = json::parse(run.out, nullptr, false);
    return run;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

bool refused(const Outcome& run, int status, const std::string& what) {
    EXPECT_TRUE(run.doc.is_object()) << what << ": " << run.out;
    if (!run.doc.is_object()) return false;
    EXPECT_EQ(run.status, status) << what;
    EXPECT_EQ(run.doc["exit"], status) << what;
    // Status 64 must carry "usage", and any other status "input".
    EXPECT_EQ(run.doc["error"], status == 64 ? "usage" : "input") << what;
    EXPECT_TRUE(run.doc["result"].is_null()) << what;
    EXPECT_FALSE(run.doc["message"].get<std::string>().empty()) << what;
    return true;
}

// exec: the shell becomes the client, so the signal reaches the client itself.
Running::Running(const std::vector<std::string>& words) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    // With exec, child_ is the client's own pid, and the signal to its group reaches the client
    // rather than a shell in between.
    child_ = spawn("exec " + commandLine(words), out[1]);
    ::close(out[1]);
    out_ = out[0];
}

Running::~Running() { finish(); }

bool Running::line(std::string& text) {
    for (;;) {
        // Lines already buffered are returned before anything more is read.
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            text = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        char chunk[4096];
        // After closeOutput, out_ is -1 and counts as end of output.
        const ssize_t n = out_ < 0 ? 0 : ::read(out_, chunk, sizeof chunk);
        if (n <= 0) return false;
        pending_.append(chunk, static_cast<std::size_t>(n));
    }
}

void Running::interrupt() const {
    // A negative pid sends SIGINT to the whole process group that spawn created.
    if (child_ > 0) ::kill(-child_, SIGINT);
}

void Running::closeOutput() {
    // out_ becomes -1, so the later finish() neither reads nor closes it again.
    if (out_ >= 0) ::close(std::exchange(out_, -1));
}

int Running::finish() {
    std::string ignored;
    // The output is drained before waitpid, so a client blocked on a full pipe can still exit.
    while (line(ignored)) {
    }
    if (out_ >= 0) ::close(std::exchange(out_, -1));
    if (child_ <= 0) return -1;
    int raw = 0;
    // child_ is reset to -1, so the destructor's second finish() returns -1 without waiting again.
    const bool waited = ::waitpid(std::exchange(child_, -1), &raw, 0) > 0;
    return waited && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

}  // namespace morlune::clienttest
