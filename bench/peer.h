// Minimal loopback device peers for the benchmarks, written for speed. They
// use threads, the heap and blocking calls freely, bound-check what the host
// sends, and only ever bind to 127.0.0.0/8 (addresses from the test support's
// probe).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace morlune::bench {

// A listening TCP socket on ipText:port (port 0: any free port); -1 on failure.
int listenOn(const char* ipText, std::uint16_t port, int backlog);
std::uint16_t localPort(int fd);

// Blocking helpers on a blocking socket; false when the peer closed or failed.
bool readExact(int fd, std::uint8_t* bytes, std::size_t length);
bool writeAll(int fd, const std::uint8_t* bytes, std::size_t length);
// Reads until the other side closes (or `seconds` pass); the count discarded.
std::size_t drainUntilClosed(int fd, int seconds);

// A device on a one-shot connection that answers at once, for the one-shot
// benchmark. Command bytes 2 and 3 give the length of the block (high byte
// first): a read (the kit's plain read code) gets that many bytes and their
// checksum and reads the acknowledgement; a write (code 0x20) has its data
// block and checksum read and acknowledged; a black list (A5) has its list
// block read and acknowledged. A block longer than the peer holds
// (promptBlockCapacity with its checksum) gets no answer. Then it waits for
// the close.
inline constexpr std::size_t promptBlockCapacity = 20000;
inline constexpr std::uint8_t promptRead = 0x10;
inline constexpr std::uint8_t promptWrite = 0x20;
void servePromptDevice(int fd);

// A plain client connection as a host would make it without the library:
// a non-blocking IPv4 stream socket, connected within 1 s. -1 on failure.
int connectPlain(const char* ipText, std::uint16_t port);

// The same exchange as IPComm with nothing but POSIX calls: one send of the
// command, then a 2 s poll before each recv until `replyLength` bytes are in.
// true when the whole reply arrived.
bool plainExchange(int fd, const std::uint8_t* command, int commandLength, std::uint8_t* reply,
                   int replyLength);

// Serves every connection on one epoll thread: each `commandLength` bytes
// received are answered with `replyLength` bytes at once. While silent it
// reads and drops what arrives and answers nothing. Holds thousands of
// connections.
class FixedReplyPeer {
public:
    FixedReplyPeer(const char* ipText, int commandLength, int replyLength);
    ~FixedReplyPeer();
    FixedReplyPeer(const FixedReplyPeer&) = delete;
    FixedReplyPeer& operator=(const FixedReplyPeer&) = delete;

    bool ok() const { return listener_ >= 0; }
    std::uint16_t port() const { return port_; }
    void setSilent(bool silent) { silent_.store(silent); }

private:
    void run();

    int listener_ = -1;
    int epoll_ = -1;
    std::uint16_t port_ = 0;
    int commandLength_;
    int replyLength_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_{false};
    std::thread thread_;
};

// Accepts one connection at a time and hands it, blocking, to `serve`; closes
// it when `serve` returns. For scripted one-shot transactions and held
// conversations.
class ScriptedPeer {
public:
    using Serve = std::function<void(int fd)>;
    ScriptedPeer(const char* ipText, std::uint16_t port, Serve serve);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    bool ok() const { return listener_ >= 0; }
    std::uint16_t port() const { return port_; }

private:
    void run();

    int listener_ = -1;
    std::uint16_t port_ = 0;
    Serve serve_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace morlune::bench
