// Programs the tests start and stop as a user would (POSIX): the emulator,
// the client, an example host. A program may be a launcher and a program,
// such as Wine and a Windows build.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morlune::test {

// The words of a command line held in an environment variable (split at
// spaces), or `fallback` alone when it is unset or empty.
std::vector<std::string> commandFrom(const char* variable, const std::string& fallback);

// Waits for a child and returns its exit status, or 128 + the signal that ended it.
int waitFor(pid_t child);

// Runs a program with this process's output and waits for it: its exit
// status, 127 when it could not be started.
int run(std::vector<std::string> words);

// What a shell command line printed on its standard output, and its exit
// status (-1 when it could not run or was ended by a signal).
struct Captured {
    int status = -1;
    std::string out;
};
Captured runShell(const std::string& commandLine);

// A program in a process group of its own, so that it is stopped together
// with whatever it starts (Wine runs a 32-bit program in a process beside
// its launcher), with its standard output, and optionally its standard
// error, read here line by line.
class Program {
public:
    Program(std::vector<std::string> words, bool withErrors = false);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return pid_ > 0; }
    // The next line of its output, without the line end (\n or \r\n); none once the
    // program has closed its output (usually: exited).
    std::optional<std::string> line();
    // Copies the rest of its output to this process's standard output as it
    // comes, so that the program never blocks on a full pipe.
    void passThrough();
    // SIGINT to the whole group, as Ctrl-C gives (Wine turns it into a
    // console interrupt); waits, and returns the exit status.
    int stop();
    // Waits for it to exit by itself.
    int wait();

private:
    pid_t pid_ = -1;
    FILE* output_ = nullptr;
    std::thread pump_;
    std::optional<int> status_;
};

}  // namespace morlune::test
