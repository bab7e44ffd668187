// Prints a loopback address on which PORT was free when probed, for tests
// written in other languages, so they share the one allocator of the suite.
//   loopback_address 8000   ->   127.31.4.9
#include <iostream>
#include <string>

#include "morlune_test/loopback.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: loopback_address PORT\n";
        return 2;
    }
    std::cout << morlune::test::freeLoopbackAddress(static_cast<std::uint16_t>(std::stoul(argv[1]))) << '\n';
    return 0;
}
