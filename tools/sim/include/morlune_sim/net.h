// Boost.Asio, as the emulator, its control server and their tests use it.
#pragma once

#include <utility>  // before Asio: Boost 1.74's Asio uses std::exchange without including it

#include <boost/asio.hpp>

namespace morlune::sim {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

}  // namespace morlune::sim
