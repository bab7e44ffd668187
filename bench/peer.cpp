/*
 * Loopback TCP helpers and two device peers for the benchmarks. The free functions open listeners
 * and client sockets and move exact byte counts, with each wait bounded by `poll`. FixedReplyPeer
 * serves all of its clients from one epoll thread and answers every full command with a fixed
 * reply. ScriptedPeer hands each accepted connection in turn to a callback on its own thread, and
 * servePromptDevice is one such callback. Both peers start their thread last, after the listener
 * exists, and their destructors set the stop flag and join the thread before closing descriptors
 * the thread uses.
 */
#include "peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "morlune_kit/lists.h"
#include "morlune_kit/wire.h"

namespace morlune::bench {

namespace {

sockaddr_in addressOf(const char* ipText, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = ::inet_addr(ipText);
    return address;
}

// Returns true only when the descriptor became ready. A timeout or a poll error returns false.
// After EINTR it polls again with the full timeout.
bool waitFor(int fd, short events, int milliseconds) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, milliseconds);
        if (ready >= 0) return ready > 0;
        if (errno != EINTR) return false;
    }
}

}  // namespace

int listenOn(const char* ipText, std::uint16_t port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in address = addressOf(ipText, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// With port 0 given to listenOn the kernel picks the port, and this reads it back from the bound
// socket.
std::uint16_t localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

bool readExact(int fd, std::uint8_t* bytes, std::size_t length) {
    std::size_t got = 0;
    while (got < length) {
        // Each chunk may wait up to 10 s, so a slow sender can make the whole read take longer
        // than that. A `recv` of 0 means the other side closed.
        if (!waitFor(fd, POLLIN, 10000)) return false;
        const ssize_t r = ::recv(fd, bytes + got, length - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool writeAll(int fd, const std::uint8_t* bytes, std::size_t length) {
    std::size_t put = 0;
    while (put < length) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
        const ssize_t r = ::send(fd, bytes + put, length - put, MSG_NOSIGNAL);
        // Non-blocking sockets, such as the clients of FixedReplyPeer, can refuse data when full.
        // This waits up to 10 s for room and retries.
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLOUT, 10000)) return false;
            continue;
        }
        if (r <= 0) return false;
        put += static_cast<std::size_t>(r);
    }
    return true;
}

std::size_t drainUntilClosed(int fd, int seconds) {
    std::size_t dropped = 0;
    std::uint8_t sink[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // Short polls let the deadline be checked every 100 ms even when nothing arrives.
        if (!waitFor(fd, POLLIN, 100)) continue;
        const ssize_t r = ::recv(fd, sink, sizeof sink, 0);
        if (r <= 0) break;
        dropped += static_cast<std::size_t>(r);
    }
    return dropped;
}

int connectPlain(const char* ipText, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    const sockaddr_in address = addressOf(ipText, port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    int error = errno;
    // A non-blocking connect usually reports EINPROGRESS. Writability within 1 s means it
    // finished, and SO_ERROR tells whether it succeeded. The socket stays non-blocking when
    // returned.
    if (error == EINPROGRESS && waitFor(fd, POLLOUT, 1000)) {
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) return fd;
    }
    ::close(fd);
    return -1;
}

bool plainExchange(int fd, const std::uint8_t* command, int commandLength, std::uint8_t* reply,
                   int replyLength) {
    if (::send(fd, command, static_cast<std::size_t>(commandLength), MSG_NOSIGNAL) != commandLength)
        return false;
    int got = 0;
    pollfd entry{fd, POLLIN, 0};
    while (got < replyLength) {
        entry.revents = 0;
        // A timeout or poll error gives false, so a silent device ends the call after 2 s.
        if (::poll(&entry, 1, 2000) <= 0) return false;
        const ssize_t r = ::recv(fd, reply + got, static_cast<std::size_t>(replyLength - got), 0);
        if (r <= 0) return false;
        got += static_cast<int>(r);
    }
    return true;
}

// --- FixedReplyPeer ------------------------------------------------------------

FixedReplyPeer::FixedReplyPeer(const char* ipText, int commandLength, int replyLength)
    : commandLength_(commandLength), replyLength_(replyLength) {
    // Port 0 takes any free port. The large backlog lets thousands of clients connect at once.
    listener_ = listenOn(ipText, 0, 8192);
    // Without a listener no thread starts, and ok() reports false.
    if (listener_ < 0) return;
    port_ = localPort(listener_);
    ::fcntl(listener_, F_SETFL, ::fcntl(listener_, F_GETFL, 0) | O_NONBLOCK);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &event);
    thread_ = std::thread([this] { run(); });
}

FixedReplyPeer::~FixedReplyPeer() {
    // The thread sees the flag within one 50 ms epoll timeout.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (epoll_ >= 0) ::close(epoll_);
    if (listener_ >= 0) ::close(listener_);
}

void FixedReplyPeer::run() {
    std::vector<std::uint8_t> reply(static_cast<std::size_t>(replyLength_));
    // Reply byte i is i*7+1 truncated to 8 bits, e.g. 1, 8, 15, … 57 for nine bytes.
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // Indexed by descriptor number; holds how many bytes of a command have arrived but not yet
    // made a whole one.
    std::vector<int> pending;  // bytes of an incomplete command, by descriptor
    std::vector<int> open;
    std::vector<std::uint8_t> sink(1 << 16);
    epoll_event events[256];
    while (!stop_.load()) {
        const int ready = ::epoll_wait(epoll_, events, 256, 50);
        for (int e = 0; e < ready; ++e) {
            const int fd = events[e].data.fd;
            if (fd == listener_) {
                for (;;) {
                    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (client < 0) break;
                    // Grows with 1024 spare slots so that rising descriptor numbers rarely resize.
                    if (static_cast<std::size_t>(client) >= pending.size())
                        pending.resize(static_cast<std::size_t>(client) + 1024, 0);
                    // Descriptor numbers are reused after close, so a leftover count from an
                    // earlier client must be cleared.
                    pending[static_cast<std::size_t>(client)] = 0;
                    open.push_back(client);
                    epoll_event event{};
                    event.events = EPOLLIN;
                    event.data.fd = client;
                    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, client, &event);
                }
                continue;
            }
            for (;;) {
                const ssize_t r = ::recv(fd, sink.data(), sink.size(), 0);
                // 0 is an orderly close, and any error other than "no data now" or EINTR also
                // drops the client. EAGAIN and EINTR fall to the next check and leave the client
                // open.
                if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
                    ::close(fd);
                    std::erase(open, fd);
                    break;
                }
                if (r < 0) break;
                int& count = pending[static_cast<std::size_t>(fd)];
                count += static_cast<int>(r);
                // Example with commandLength 5: 12 bytes received gives two replies, and 2 bytes
                // carry over to the next read.
                while (count >= commandLength_) {
                    count -= commandLength_;
                    // While silent, commands are still counted off so that nothing stale is
                    // answered later, but no reply is written.
                    if (silent_.load()) continue;
                    writeAll(fd, reply.data(), reply.size());
                }
                // A short read means the socket is drained for now. A full buffer may leave more,
                // so it reads again.
                if (static_cast<std::size_t>(r) < sink.size()) break;
            }
        }
    }
    // Clients still connected when the loop stops are closed here; the listener and epoll
    // descriptors are closed by the destructor.
    for (const int fd : open) ::close(fd);
}

// --- ScriptedPeer --------------------------------------------------------------

ScriptedPeer::ScriptedPeer(const char* ipText, std::uint16_t port, Serve serve)
    : serve_(std::move(serve)) {
    listener_ = listenOn(ipText, port, 64);
    if (listener_ < 0) return;
    port_ = localPort(listener_);
    thread_ = std::thread([this] { run(); });
}

ScriptedPeer::~ScriptedPeer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
}

void ScriptedPeer::run() {
    while (!stop_.load()) {
        // The 50 ms poll lets the loop notice stop_ without a connection arriving.
        if (!waitFor(listener_, POLLIN, 50)) continue;
        // Without SOCK_NONBLOCK the accepted socket is blocking, as the blocking helpers used by
        // `serve` expect.
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // `serve` runs on this thread, so the next connection waits until it returns, and the
        // destructor's join waits for it too.
        serve_(fd);
        ::close(fd);
    }
}

}  // namespace morlune::bench

// --- the prompt device -------------------------------------------------------------

namespace morlune::bench {

void servePromptDevice(int fd) {
    std::uint8_t command[kit::headerLength];
    if (!readExact(fd, command, sizeof command)) return;
    const kit::Header header = kit::decodeHeader(command);
    // The second and third header fields give the length high byte first, e.g. 0x01 and 0x2C give
    // 300.
    const std::size_t length = header.first * 256u + header.second;
    std::vector<std::uint8_t> block(promptBlockCapacity);
    const kit::Bytes ack = kit::acknowledgement();
    switch (header.code) {
        case promptRead: {
            // The block needs length + 1 bytes for the checksum, so the largest read served is
            // 19999 bytes.
            if (length + 1 > block.size()) break;  // more than it holds: no answer
            for (std::size_t i = 0; i < length; ++i) block[i] = static_cast<std::uint8_t>(i);
            block[length] = kit::sum8(block.data(), length);
            if (!writeAll(fd, block.data(), length + 1)) return;
            std::uint8_t answer[2];
            // The host's two-byte answer is read but not checked.
            readExact(fd, answer, 2);
            break;
        }
        case promptWrite:
            if (length + 1 > block.size()) break;
            // The data and its checksum are read but not verified before acknowledging.
            if (!readExact(fd, block.data(), length + 1)) return;
            writeAll(fd, ack.data(), ack.size());
            break;
        case kit::codeBlackList: {
            // The prefix is read first because it carries the length of the list data that
            // follows.
            if (!readExact(fd, block.data(), kit::listPrefixLength)) return;
            const std::size_t dataLength = kit::listDataLength(block.data());
            if (kit::listPrefixLength + dataLength + 1 > block.size()) break;
            if (!readExact(fd, block.data() + kit::listPrefixLength, dataLength + 1)) return;
            writeAll(fd, ack.data(), ack.size());
            break;
        }
        default: break;
    }
    // Every path that gets here waits up to 10 s for the host to close, including the unanswered
    // ones. A failed read or write returns earlier without this wait.
    drainUntilClosed(fd, 10);
}

}  // namespace morlune::bench
