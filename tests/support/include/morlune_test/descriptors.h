// Descriptor counting, for tests that prove the library leaks none and
// closes none of the host's.
#pragma once

namespace morlune::test {

// Every descriptor open in this process (sockets, files, pipes, whatever
// the host or the library holds), not counting the one this count uses to
// list them. Compare two counts taken while no other thread opens or closes
// anything: a listener's or emulator's own sockets count too.
int openDescriptors();

}  // namespace morlune::test
