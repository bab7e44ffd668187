/*
 * Registers the positional device address and port arguments that subcommands share, each
 * required, so parsing fails without them.
 */
#include "commands.h"

namespace morlune::cli {

void addAddress(CLI::App& sub, std::string& address) {
    sub.add_option("address", address, "Device address, dotted IPv4")->required();
}

void addPort(CLI::App& sub, std::int32_t& port) {
    sub.add_option("port", port, "TCP port (its low 16 bits)")->required();
}

}  // namespace morlune::cli
