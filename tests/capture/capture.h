// Captures of real exchanges on loopback, read back with tshark and the
// dissector: a tcpdump per test that sees only the test's own address, and
// a tshark run that prints the dissector's fields.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace capture {

// A child process with its stdout and stderr in files, or stderr in a pipe.
struct Child {
    pid_t pid = -1;
    int errPipe = -1;  // read end of stderr, when asked for
};

// Runs `argv` to its end; returns its exit status (-1 when it could not run)
// with what it wrote to stdout and stderr.
struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};
Ran run(const std::vector<std::string>& argv);

// tcpdump on lo writing `file`, filtered by `filter`. start() returns an
// empty string once tcpdump listens, else the reason it cannot capture.
class Tcpdump {
public:
    Tcpdump(std::string file, std::string filter);
    ~Tcpdump();
    Tcpdump(const Tcpdump&) = delete;
    Tcpdump& operator=(const Tcpdump&) = delete;

    std::string start();
    // Waits until every connection in the file has ended (so every payload
    // before the ends is in it), then stops tcpdump. Returns an empty string,
    // or what went wrong: no end within the limit, or packets lost.
    std::string finish();

private:
    bool drain();  // reads what tcpdump said; false once it has ended
    void stop();
    std::string file_;
    std::string filter_;
    Child child_;
    std::string said_;
};

// One row per displayed frame; fields in the order asked, each field's
// occurrences joined by ','.
using Rows = std::vector<std::vector<std::string>>;

struct Tshark {
    std::string file;
    std::vector<std::string> heldPorts;  // device side of held connections
    bool twoPass = true;                 // pairing needs the whole capture
    // `-Y filter -T fields -e ...` (no -Y for an empty filter); a Lua error
    // or a failed run fails the calling test.
    Rows fields(const std::string& filter, const std::vector<std::string>& names) const;
    // Frame numbers that match the display filter.
    std::vector<std::string> frames(const std::string& filter) const;
};

// A file path in the test's own scratch folder.
std::string scratch(const std::string& name);

// The dissector and the kept captures, from the build.
std::string dissector();
std::string keptCapture(const std::string& name);

std::vector<std::string> split(const std::string& text, char separator);

}  // namespace capture
