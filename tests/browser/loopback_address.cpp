// Prints a loopback address on which PORT was free when probed, for tests
// written in other languages, so they share the one allocator of the suite;
// with COUNT, the first of a block of COUNT consecutive such addresses.
//   loopback_address 8000       ->   127.31.4.9
//   loopback_address 8000 300   ->   127.77.12.1
#include <iostream>
#include <string>

#include "morlune_test/loopback.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::cerr << "usage: loopback_address PORT [COUNT]\n";
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::stoul(argv[1]));
    std::cout << (argc == 3 ? morlune::test::freeLoopbackBlock(std::stoul(argv[2]), port)
                            : morlune::test::freeLoopbackAddress(port))
              << '\n';
    return 0;
}
