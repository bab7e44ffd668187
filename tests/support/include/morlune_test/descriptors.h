// Descriptor counting, for tests that prove the library leaks none and
// closes none of the host's.
#pragma once

#include <cstddef>

namespace morlune::test {

// Every descriptor open in this process (sockets, files, pipes, whatever
// the host or the library holds), not counting the one this count uses to
// list them. Compare two counts taken while no other thread opens or closes
// anything: a listener's or emulator's own sockets count too.
int openDescriptors();

// Raises this process's soft limit of open files to `count` if it is lower
// (children started later inherit it); false when the hard limit is lower.
bool allowOpenFiles(std::size_t count);

}  // namespace morlune::test
