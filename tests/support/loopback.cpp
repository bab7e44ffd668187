#include "morlune_test/loopback.h"

#include <atomic>
#include <chrono>
#include <stdexcept>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace morlune::test {
namespace {

// Host numbers inside 127.0.0.0/8 this allocator hands out: 127.1.0.0 up to
// 127.254.255.255, leaving 127.0.x.x (where developers run things by hand)
// and 127.255.x.x alone.
constexpr std::uint32_t firstHost = 0x010000;
constexpr std::uint32_t hostCount = 0xFE0000;

// Where this process starts: distinct for processes started together.
std::uint32_t startingPoint() {
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#ifdef _WIN32
    const auto pid = static_cast<std::uint64_t>(GetCurrentProcessId());
#else
    const auto pid = static_cast<std::uint64_t>(getpid());
#endif
    std::uint64_t mixed = (pid << 32) ^ now;
    mixed ^= mixed >> 33;
    mixed *= 0xff51afd7ed558ccdULL;
    mixed ^= mixed >> 33;
    return static_cast<std::uint32_t>(mixed % hostCount);
}

std::atomic<std::uint32_t>& nextIndex() {
    static std::atomic<std::uint32_t> index{startingPoint()};
    return index;
}

// Last octets 0 and 255 are left out: some stacks treat them as network or
// broadcast addresses even on loopback.
bool usable(std::uint32_t host) {
    const std::uint32_t last = host & 0xFF;
    return last != 0 && last != 255;
}

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket noSocket = INVALID_SOCKET;
void closeSocket(Socket s) { closesocket(s); }
struct Sockets {
    Sockets() {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
    }
    ~Sockets() { WSACleanup(); }
};
#else
using Socket = int;
constexpr Socket noSocket = -1;
void closeSocket(Socket s) { close(s); }
struct Sockets {
    Sockets() {}  // nothing to start
};
#endif

// Whether `port` can be bound on 127.host right now. The socket is closed
// before it listens, so it leaves nothing behind (no TIME_WAIT).
bool bindable(std::uint32_t host, std::uint16_t port) {
    const Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == noSocket) throw std::runtime_error("the loopback probe cannot open a socket");
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl((std::uint32_t{127} << 24) | host);
    const bool free = bind(s, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0;
    closeSocket(s);
    return free;
}

std::string dotted(std::uint32_t host) {
    return "127." + std::to_string((host >> 16) & 0xFF) + "." + std::to_string((host >> 8) & 0xFF) + "." +
           std::to_string(host & 0xFF);
}

// Blocks start on whole /24s of their own sequence, apart from the single
// addresses' so that the two rarely meet.
std::atomic<std::uint32_t>& nextBlock() {
    static std::atomic<std::uint32_t> index{startingPoint() / 256 + hostCount / 512};
    return index;
}

}  // namespace

std::string freeLoopbackBlock(std::size_t count, std::uint16_t port) {
    const std::uint32_t blocks = hostCount / 256;
    if (count == 0 || count > 254 * 64) throw std::invalid_argument("a block of 1 to 16256 loopback addresses");
    const auto span = static_cast<std::uint32_t>((count + 1 + 255) / 256);  // /24s it touches, from .1 on
    const Sockets sockets;
    for (std::uint32_t tries = 0; tries < 256; ++tries) {
        const std::uint32_t first = firstHost + (nextBlock().fetch_add(span) % (blocks - span)) * 256 + 1;
        bool free = true;
        for (std::uint32_t host = first; free && host < first + count; ++host) free = bindable(host, port);
        if (free) return dotted(first);
    }
    throw std::runtime_error("no block of " + std::to_string(count) + " loopback addresses with port " +
                             std::to_string(port) + " free");
}

std::string freeLoopbackAddress(std::uint16_t port) {
    const Sockets sockets;
    for (std::uint32_t tries = 0; tries < 4096; ++tries) {
        const std::uint32_t host = firstHost + nextIndex().fetch_add(1) % hostCount;
        if (usable(host) && bindable(host, port)) return dotted(host);
    }
    throw std::runtime_error("no loopback address with port " + std::to_string(port) + " free");
}

}  // namespace morlune::test
