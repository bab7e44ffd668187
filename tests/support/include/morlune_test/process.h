// Programs that tests start and stop: the emulator, the client, hosts.
// POSIX only.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace morlune::test {

// Starts `words` (the program is looked up on PATH) with its standard output
// on `stdoutFd`, or on the caller's when -1. With ownGroup the child leads a
// process group of its own, so that it can be stopped together with whatever
// it starts. Returns -1 when the program could not be started.
pid_t spawn(std::vector<std::string> words, int stdoutFd, bool ownGroup = false);

// Waits for the child to end: its exit status, or 128 + the signal that
// ended it.
int waitFor(pid_t child);

// What a shell command line printed on its standard output, and its exit
// status (-1 when it could not run or was ended by a signal).
struct Captured {
    int status = -1;
    std::string out;
};
Captured runShell(const std::string& commandLine);

}  // namespace morlune::test
