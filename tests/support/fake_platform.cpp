/*
 * Implements the platform seam over global scripted queues, and adds helpers that read back what
 * was done. Each seam call takes its next answer from its queue in `script`, or falls back to a
 * default when the queue is empty. It then appends an Event, and returns. The test helpers only
 * fold `events`, `sends` and `wire` into lines and counts. All of this state, including the handle
 * counter and the last tick, lives for the whole process, so reset() must run between tests.
 */
#include "fake_platform.h"

#include <algorithm>
#include <stdexcept>

#include "morlune_kit/wire.h"

namespace fake {

// Shared by the seam functions below and by the test, which fills `script` and reads the rest.
Script script;
std::vector<Event> events;
std::vector<Bytes> sends;
Bytes wire;

namespace {

// Handed out and advanced on every socket call, even when a scripted handle replaces it. With
// script.socket = {7}, the first call gives 7 and the second gives 101.
Handle nextHandle = 100;
// The last reading returned, so unscripted ticks continue from a scripted one. With ticks {500},
// the next two readings are 500 and 501.
std::uint32_t lastTick = 0;

void note(Op op, Handle sock, std::int64_t value, std::string text = {}) {
    events.push_back(Event{op, sock, value, std::move(text)});
}

// Leaves `value` untouched when the queue is empty, so the caller's preset default stands.
template <typename T>
bool take(std::deque<T>& queue, T& value) {
    if (queue.empty()) return false;
    value = queue.front();
    queue.pop_front();
    return true;
}

}  // namespace

Bytes hex(const std::string& text) { return morlune::kit::parseHex(text); }

std::string hex(const Bytes& bytes) { return morlune::kit::hex(bytes); }

void reset() {
    script = Script{};
    events.clear();
    sends.clear();
    wire.clear();
    nextHandle = 100;
    lastTick = 0;
}

void arrive(const Bytes& piece) { script.device.push_back({Arrival::bytes, piece}); }
void arrive(std::initializer_list<Bytes> pieces) {
    for (const Bytes& piece : pieces) arrive(piece);
}
void closeByPeer() { script.device.push_back({Arrival::closed, {}}); }

Bytes unread() {
    Bytes out;
    for (const Arrival& a : script.device)
        if (a.kind == Arrival::bytes) out.insert(out.end(), a.data.begin(), a.data.end());
    return out;
}

std::vector<std::string> trace() {
    std::vector<std::string> lines;
    for (const Event& e : events) {
        const std::string v = std::to_string(e.value);
        switch (e.op) {
            // A startup event's value is 1 on success and 0 on failure. A socket event's handle is
            // -1 when the call was scripted to fail.
            case Op::startup: lines.push_back(e.value ? "startup" : "startup fails"); break;
            case Op::cleanup: lines.push_back("cleanup"); break;
            case Op::socket:
                lines.push_back(e.sock == -1 ? "socket fails" : "socket " + std::to_string(e.sock));
                break;
            case Op::nonBlocking: lines.push_back("nonblocking " + std::to_string(e.sock)); break;
            case Op::connect: lines.push_back("connect " + e.text); break;
            case Op::waitConnected: lines.push_back("connect wait " + v + "s"); break;
            case Op::waitReadable: lines.push_back("wait " + v + "s"); break;
            case Op::send: lines.push_back("send " + v); break;
            case Op::receive: lines.push_back("recv " + v); break;
            case Op::close: lines.push_back("close " + std::to_string(e.sock)); break;
            case Op::sleep: lines.push_back("sleep " + v); break;
            case Op::tick: lines.push_back("tick"); break;
        }
    }
    return lines;
}

std::vector<std::int64_t> values(Op op) {
    std::vector<std::int64_t> out;
    for (const Event& e : events)
        if (e.op == op) out.push_back(e.value);
    return out;
}

std::vector<std::int64_t> sendSizes() { return values(Op::send); }

// Only sockets that did not fail count as opened. Every close subtracts one, including repeated
// closes of one handle, so the result can go below zero.
int openSockets() {
    int open = 0;
    for (const Event& e : events) {
        if (e.op == Op::socket && e.sock != -1) ++open;
        if (e.op == Op::close) --open;
    }
    return open;
}

int startupReferences() {
    int refs = 0;
    for (const Event& e : events) {
        // Only successful start-ups take a reference. Each cleanup releases one.
        if (e.op == Op::startup && e.value) ++refs;
        if (e.op == Op::cleanup) --refs;
    }
    return refs;
}

int closesOf(Handle sock) {
    return static_cast<int>(std::count_if(events.begin(), events.end(), [sock](const Event& e) {
        return e.op == Op::close && e.sock == sock;
    }));
}

Handle sendSocket() {
    for (const Event& e : events)
        if (e.op == Op::send) return e.sock;
    return -1;
}

}  // namespace fake

// --- the seam -----------------------------------------------------------------

namespace morlune::platform {

using fake::Arrival;
using fake::Op;

bool startup() {
    bool ok = true;
    fake::take(fake::script.startup, ok);
    fake::note(Op::startup, -1, ok ? 1 : 0);
    return ok;
}

void cleanup() { fake::note(Op::cleanup, -1, 0); }

Handle openStream() {
    Handle sock = fake::nextHandle++;
    // A scripted -1 stands for a failed socket.
    fake::take(fake::script.socket, sock);
    fake::note(Op::socket, sock, 0);
    return sock;
}

void setNonBlocking(Handle sock) { fake::note(Op::nonBlocking, sock, 0); }

ConnectStart connectIPv4(Handle sock, const char* ipText, std::uint16_t port) {
    ConnectStart start = ConnectStart::connected;
    fake::take(fake::script.connect, start);
    // The event's value holds the port, and its text holds "address:port".
    fake::note(Op::connect, sock, port, std::string(ipText) + ":" + std::to_string(port));
    return start;
}

bool waitConnected(Handle sock, std::int32_t seconds) {
    bool ok = true;
    fake::take(fake::script.waitConnected, ok);
    fake::note(Op::waitConnected, sock, seconds);
    return ok;
}

// Only looks at the front of the queue. Bytes, closes and errors stay queued for receiveOnce. A
// silence is consumed, so it times out exactly one wait.
bool waitReadable(Handle sock, std::int32_t seconds) {
    fake::note(Op::waitReadable, sock, seconds);
    auto& device = fake::script.device;
    if (device.empty()) return false;
    if (device.front().kind == Arrival::silence) {
        device.pop_front();
        return false;
    }
    return true;
}

std::int32_t sendOnce(Handle sock, const std::uint8_t* bytes, std::int32_t length) {
    fake::note(Op::send, sock, length);
    // Every offered byte is recorded, even when the call is scripted to accept fewer or to fail.
    fake::sends.emplace_back(bytes, bytes + length);
    std::int32_t accepted = length;
    // A scripted count is capped at the offered length. With length 5 and a scripted 8, all 5 are
    // accepted. A negative script value is returned unchanged, and nothing reaches `wire`.
    if (fake::take(fake::script.send, accepted) && accepted >= 0)
        accepted = std::min(accepted, length);
    if (accepted > 0) fake::wire.insert(fake::wire.end(), bytes, bytes + accepted);
    return accepted;
}

std::int32_t receiveOnce(Handle sock, std::uint8_t* bytes, std::int32_t length) {
    fake::note(Op::receive, sock, length);
    auto& device = fake::script.device;
    // A silence at the front is left in place here. Only waitReadable consumes it.
    if (device.empty() || device.front().kind == Arrival::silence) return -1;  // nothing readable
    Arrival& next = device.front();
    switch (next.kind) {
        // A close is not popped, so every later receive also reads 0.
        case Arrival::closed: return 0;
        case Arrival::error: device.pop_front(); return -1;
        default: break;
    }
    // Takes what fits and keeps the rest of the piece at the front. Asking for 4 from a 10-byte
    // piece returns 4 and leaves 6 queued. A piece is popped only once it is used up.
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(length), next.data.size());
    std::copy_n(next.data.begin(), n, bytes);
    next.data.erase(next.data.begin(), next.data.begin() + static_cast<std::ptrdiff_t>(n));
    if (next.data.empty()) device.pop_front();
    return static_cast<std::int32_t>(n);
}

void closeSocket(Handle sock) { fake::note(Op::close, sock, 0); }

void sleepMs(std::uint32_t milliseconds) { fake::note(Op::sleep, -1, milliseconds); }

std::uint32_t tickMs() {
    // Unscripted readings are one more than the last reading returned.
    std::uint32_t reading = fake::lastTick + 1;
    fake::take(fake::script.ticks, reading);
    fake::lastTick = reading;
    fake::note(Op::tick, -1, reading);
    return reading;
}

}  // namespace morlune::platform
