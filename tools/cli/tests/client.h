// The client run as a separate process, as a shell or a host runs it: this
// build's morlune, or the command line in MORLUNE_CLI_COMMAND (the Windows
// legs run these suites against morlune.exe under Wine).
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace morlune::clienttest {

using nlohmann::json;

struct Outcome {
    int status = -1;
    std::string out;
    json doc;          // the --json object, when the output was one
    long peakKiB = 0;  // the client's peak resident memory
};

std::string client();
// Whether the client is another one than this build's (morlune.exe under Wine).
bool otherClient();

// Runs the client through the shell (after `shellFirst`, if any), standard
// output captured, standard error dropped; wait4 gives the peak resident
// memory of the shell and what it waited for, the client.
Outcome morlune(const std::vector<std::string>& words, const std::string& shellFirst = {});

std::string joined(const std::vector<std::string>& words);

// A path in the test's temporary directory that no other test process uses,
// whether another case of this suite or another run of it at the same time.
std::string scratchFile(const std::string& name);

// A file's bytes as they are (a report, a retry file); empty when it cannot be read.
std::string fileText(const std::string& path);

// A --json refusal of the client's own: one object, a null result. False
// when there is no object to look into further.
bool refused(const Outcome& run, int status, const std::string& what);

// The client running, its standard output read a line at a time as it comes,
// so a test can act on what it has said (send it Ctrl-C, for one).
class Running {
public:
    explicit Running(const std::vector<std::string>& words);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    // The next line without its line end; false at the end of the output.
    bool line(std::string& text);
    // SIGINT to the client, as Ctrl-C sends it.
    void interrupt() const;
    // Stops reading: the client's output is a pipe nobody reads any more.
    void closeOutput();
    // Reads the rest of the output and waits for the exit status.
    int finish();

private:
    pid_t child_ = -1;
    int out_ = -1;
    std::string pending_;
};

}  // namespace morlune::clienttest
