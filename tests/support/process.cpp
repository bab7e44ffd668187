/*
 * Launches child processes for the tests and reports how they ended. `commandFrom` turns an
 * environment variable into a word list, `run` spawns those words and waits, and `runShell` runs a
 * shell line and collects its standard output. `Program` spawns the words into a process group of
 * their own, with standard output (and, if asked, standard error) on a pipe that `line` reads line
 * by line or `passThrough` copies to `std::cout` on a thread. Exit codes follow the shell's: 127
 * when spawning fails and 128 plus the signal number for a child killed by a signal. `Program`
 * keeps its status once it has reaped the child, so `wait` and `stop` reap only once, and the
 * destructor stops a child still running before it joins the thread and closes the stream.
 */
#include "morlune_test/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

extern char** environ;

namespace morlune::test {

// Splits on whitespace, so "a  b" gives {"a", "b"}; an unset or empty variable gives the fallback
// as one word, even if the fallback holds spaces.
std::vector<std::string> commandFrom(const char* variable, const std::string& fallback) {
    const char* text = std::getenv(variable);
    if (text == nullptr || *text == '\0') return {fallback};
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

int waitFor(pid_t child) {
    int status = 0;
    // Calls `waitpid` again after any failure, such as one cut short by a signal, until the child
    // is reaped.
    while (waitpid(child, &status, 0) < 0) {
    }
    // A child killed by SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

// The pointers point into the buffers of `words`, so `words` must outlive the result; the trailing
// null ends the list as spawn requires.
std::vector<char*> argvOf(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

int run(std::vector<std::string> words) {
    std::vector<char*> argv = argvOf(words);
    pid_t child = -1;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 127;
    return waitFor(child);
}

Captured runShell(const std::string& commandLine) {
    Captured ran;
    FILE* pipe = ::popen(commandLine.c_str(), "r");
    if (pipe == nullptr) return ran;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) ran.out.append(chunk, n);
    const int raw = ::pclose(pipe);
    // A shell killed by a signal gives -1, and `out` keeps whatever was read before. A failed
    // `popen` returns the default-built result.
    ran.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return ran;
}

Program::Program(std::vector<std::string> words, bool withErrors) {
    // Close-on-exec: the program gets the writing end as its output alone,
    // so helpers it leaves running (Wine's) do not keep the pipe open.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<char*> argv = argvOf(words);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (withErrors) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A process group of 0 makes the child lead a new group whose id is its pid, so `kill(-pid_)`
    // in `stop` also reaches what it starts.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the writing end is closed so reads reach EOF once the child side closes
    // it.
    close(fds[1]);
    output_ = fdopen(fds[0], "r");
}

Program::~Program() {
    if (started() && !status_) stop();
    if (pump_.joinable()) pump_.join();
    if (output_ != nullptr) std::fclose(output_);
}

std::optional<std::string> Program::line() {
    std::string text;
    // A last line without a newline is still returned; `nullopt` comes only at EOF with nothing
    // read.
    for (int c; output_ != nullptr && (c = std::fgetc(output_)) != EOF;) {
        if (c == '\n') {
            if (!text.empty() && text.back() == '\r') text.pop_back();  // a Windows program's line end
            return text;
        }
        text += static_cast<char>(c);
    }
    if (text.empty()) return std::nullopt;
    return text;
}

void Program::passThrough() {
    // Does nothing without a stream or while a thread already runs, so a second call starts no
    // second thread.
    if (output_ == nullptr || pump_.joinable()) return;
    pump_ = std::thread([output = output_] {
        char chunk[4096];
        while (std::fgets(chunk, sizeof chunk, output) != nullptr) std::cout << chunk << std::flush;
    });
}

int Program::stop() {
    if (!started()) return 127;
    // SIGINT goes to the whole group, and only while the child has not been reaped.
    if (!status_) kill(-pid_, SIGINT);
    return wait();
}

int Program::wait() {
    if (!started()) return 127;
    if (!status_) status_ = waitFor(pid_);
    return *status_;
}

}  // namespace morlune::test
