/*
 * Predicts, from a Plan, what the library should do against the scripted fake. install() loads the
 * Plan into fake::script, and a Model built from the same Plan consumes its own copies of the
 * attempt, handle, send, tick and device queues in the order the fake would. Each export appends
 * one rendered line to trace per platform call, keeps every offered send and the accepted bytes,
 * and writes the expected host buffers. differences() then compares fake::events, fake::sends,
 * fake::wire and the unread device queue against these. A Model consumes its queues, so it serves
 * a single run.
 */
#include "morlune_test/model.h"

#include <algorithm>
#include <climits>

#include "morlune_kit/lists.h"
#include "morlune_kit/pacing.h"
#include "morlune_kit/wire.h"

namespace morlune::test {

namespace {

// Both the fake's record and the model go through render(), so these names only need to agree with
// each other; "?" covers values outside the enum.
const char* name(fake::Op op) {
    switch (op) {
        case fake::Op::startup: return "startup";
        case fake::Op::cleanup: return "cleanup";
        case fake::Op::socket: return "socket";
        case fake::Op::nonBlocking: return "nonblocking";
        case fake::Op::connect: return "connect";
        case fake::Op::waitConnected: return "connect-wait";
        case fake::Op::waitReadable: return "wait";
        case fake::Op::send: return "send";
        case fake::Op::receive: return "recv";
        case fake::Op::close: return "close";
        case fake::Op::sleep: return "sleep";
        case fake::Op::tick: return "tick";
    }
    return "?";
}

std::uint8_t sum(const std::uint8_t* bytes, std::int32_t length) {
    return kit::sum8(bytes, static_cast<std::size_t>(length));
}

// A 3-byte entry holds a 17-bit number whose bit 16 is the low bit of byte 0; the rest of byte 0
// is ignored. Example: {0x03, 0x12, 0x34} gives 0x11234, which is 70196.
std::int32_t number(const std::uint8_t* entry) {
    return ((entry[0] & 1) << 16) | (entry[1] << 8) | entry[2];
}

// Renders a queue as text so unread device queues can be compared and printed: bytes as bracketed
// hex, the other kinds as tags.
std::string describe(const std::deque<Arrival>& queue) {
    std::string out;
    for (const Arrival& a : queue) {
        switch (a.kind) {
            case Arrival::bytes:
                out += '[';
                out += fake::hex(a.data);
                out += ']';
                break;
            case Arrival::closed: out += "<closed>"; break;
            case Arrival::error: out += "<error>"; break;
            case Arrival::silence: out += "<silence>"; break;
        }
    }
    return out;
}

}  // namespace

// Only these two outcomes give the caller a socket; every other outcome ends with a failed open.
bool succeeds(Attempt attempt) { return attempt == Attempt::now || attempt == Attempt::pending; }

// Splits each Attempt across the fake's per-step queues: every attempt gets a startup result, only
// those past startup get a socket (-1 for socketFails), only those with a socket get a connect
// start, and only pending (true) and timesOut (false) get a connect wait. plan.handles is indexed
// by attempt position, matching Model::open, which pops a handle even for attempts that fail at
// startup.
void install(const Plan& plan) {
    fake::reset();
    fake::Script& s = fake::script;
    for (std::size_t i = 0; i < plan.attempts.size(); ++i) {
        const Attempt a = plan.attempts[i];
        s.startup.push_back(a != Attempt::startupFails);
        if (a == Attempt::startupFails) continue;
        s.socket.push_back(a == Attempt::socketFails ? -1 : plan.handles[i]);
        if (a == Attempt::socketFails) continue;
        s.connect.push_back(a == Attempt::now       ? fake::ConnectStart::connected
                            : a == Attempt::refused ? fake::ConnectStart::failed
                                                    : fake::ConnectStart::pending);
        if (a == Attempt::pending || a == Attempt::timesOut)
            s.waitConnected.push_back(a == Attempt::pending);
    }
    s.device = plan.device;
    s.send = plan.sends;
    s.ticks = plan.ticks;
}

// The line is "op sock value", plus the text when there is any. Example: a send on socket 7 of 6
// bytes renders as "send 7 6".
std::string render(const fake::Event& e) {
    std::string line = name(e.op);
    line += ' ';
    line += std::to_string(e.sock);
    line += ' ';
    line += std::to_string(e.value);
    if (!e.text.empty()) {
        line += ' ';
        line += e.text;
    }
    return line;
}

std::vector<std::string> actualTrace() {
    std::vector<std::string> out;
    for (const fake::Event& e : fake::events) out.push_back(render(e));
    return out;
}

// The vectors become deques so each step pops from the front, as the fake consumes its script.
Model::Model(const Plan& plan)
    : device(plan.device),
      attempts_(plan.attempts.begin(), plan.attempts.end()),
      handles_(plan.handles.begin(), plan.handles.end()),
      sends_(plan.sends),
      ticks_(plan.ticks) {}

void Model::note(fake::Op op, Handle sock, std::int64_t value, const std::string& text) {
    trace.push_back(render(fake::Event{op, sock, value, text}));
}

// --- device connection --------------------------------------------------------

bool Model::open(Handle* sock, const char* ipText, std::int32_t port) {
    // With no scripted attempts left, the model connects at once on handle 100. The attempt and
    // the handle are both consumed before startup, so a startup failure still uses up a handle.
    const Attempt a = attempts_.empty() ? Attempt::now : attempts_.front();
    if (!attempts_.empty()) attempts_.pop_front();
    const Handle h = handles_.empty() ? 100 : handles_.front();
    if (!handles_.empty()) handles_.pop_front();
    note(fake::Op::startup, -1, a == Attempt::startupFails ? 0 : 1);
    if (a == Attempt::startupFails) return false;
    // No socket exists yet, so this failure records cleanup without any close.
    if (a == Attempt::socketFails) {
        note(fake::Op::socket, -1, 0);
        note(fake::Op::cleanup, -1, 0);
        return false;
    }
    note(fake::Op::socket, h, 0);
    note(fake::Op::nonBlocking, h, 0);
    // The port is cut to 16 bits in both the value and the text. Example: 73536 becomes 8000.
    const auto wirePort = static_cast<std::uint16_t>(port);
    note(fake::Op::connect, h, wirePort, std::string(ipText) + ":" + std::to_string(wirePort));
    // A refused attempt fails at connect itself, with no connect wait recorded.
    if (a == Attempt::pending || a == Attempt::timesOut) note(fake::Op::waitConnected, h, 1);
    if (succeeds(a)) {
        *sock = h;
        return true;
    }
    // A failed connection still closes its socket, which records close and then cleanup.
    close(h);
    return false;
}

// Each try uses port 8000 and consumes one Attempt; getData and sendBlack allow two tries,
// sendData one.
bool Model::openDevice(Handle* sock, const char* ipText, int attempts) {
    for (int i = 0; i < attempts; ++i)
        if (open(sock, ipText, 8000)) return true;
    return false;
}

void Model::close(Handle sock) {
    note(fake::Op::close, sock, 0);
    note(fake::Op::cleanup, -1, 0);
}

// --- transfers ------------------------------------------------------------------

bool Model::sendAll(Handle sock, const std::uint8_t* bytes, std::int32_t length) {
    // The send is recorded at full length and the bytes count as offered whether or not they are
    // accepted. With no scripted value everything is accepted; a negative value is an error and
    // puts nothing on the wire; otherwise acceptance is capped at length. Any shortfall is a
    // failure with no retry. Example: length 10 with 4 scripted puts 4 bytes on the wire and
    // returns false.
    note(fake::Op::send, sock, length);
    offered.emplace_back(bytes, bytes + length);
    std::int32_t accepted = length;
    if (!sends_.empty()) {
        accepted = sends_.front() < 0 ? sends_.front() : std::min(sends_.front(), length);
        sends_.pop_front();
    }
    if (accepted > 0) wire.insert(wire.end(), bytes, bytes + accepted);
    return accepted == length;
}

// The lead sleep comes before the first chunk; every chunk is a send of its own, followed by its
// pause when it has one. The first short send stops the loop, so the later chunks are never
// offered.
bool Model::sendPaced(Handle sock, const std::uint8_t* block, std::int32_t length) {
    sleep(kit::pacingLeadMs);
    for (const kit::Chunk& chunk : kit::pacedChunks(static_cast<std::size_t>(length))) {
        const auto chunkLength = static_cast<std::int32_t>(chunk.length);
        if (!sendAll(sock, block, chunkLength)) return false;
        block += chunkLength;
        if (chunk.pauseMs > 0) sleep(chunk.pauseMs);
    }
    return true;
}

// An empty device queue counts as a timeout. A silence arrival is used up by exactly one wait,
// while any other arrival stays at the front for read().
bool Model::readable(Handle sock, std::int32_t seconds) {
    note(fake::Op::waitReadable, sock, seconds);
    if (device.empty()) return false;
    if (device.front().kind == Arrival::silence) {
        device.pop_front();
        return false;
    }
    return true;
}

// Runs only after readable() returned true, so the queue is not empty. A closed arrival is never
// popped: every later read sees it again, and differences() reports it as unread.
std::int32_t Model::read(Handle sock, std::uint8_t* bytes, std::int32_t length) {
    note(fake::Op::receive, sock, length);
    Arrival& next = device.front();
    if (next.kind == Arrival::closed) return 0;
    if (next.kind == Arrival::error) {
        device.pop_front();
        return -1;
    }
    // A bytes arrival can be taken in parts. Example: 5 bytes with length 3 returns 3 and leaves 2
    // at the front.
    const auto n = static_cast<std::int32_t>(
        std::min<std::size_t>(static_cast<std::size_t>(length), next.data.size()));
    std::copy_n(next.data.begin(), n, bytes);
    next.data.erase(next.data.begin(), next.data.begin() + n);
    if (next.data.empty()) device.pop_front();
    return n;
}

// Each pass records one wait and one recv, and each read asks for at most cap bytes. A timeout, a
// close or an error ends the loop, and the count gathered so far is returned.
std::int32_t Model::receive(Handle sock, std::uint8_t* buffer, std::int32_t wanted,
                            std::int32_t seconds, std::int32_t cap) {
    std::int32_t count = 0;
    while (count < wanted && readable(sock, seconds)) {
        const std::int32_t got = read(sock, buffer + count, std::min(wanted - count, cap));
        if (got <= 0) break;
        count += got;
    }
    return count;
}

// A single read of up to 2 bytes decides the outcome; a lone byte is not followed by a second
// read.
Model::Ack Model::awaitAck(Handle sock, std::int32_t seconds) {
    if (!readable(sock, seconds)) return Ack::silent;
    std::uint8_t two[2] = {};
    const std::int32_t got = read(sock, two, 2);
    if (got < 0) return Ack::readError;
    if (got == 0) return Ack::closed;
    if (got == 1) return Ack::oneByte;
    return kit::isAcknowledgement(two) ? Ack::acknowledged : Ack::otherBytes;
}

void Model::sleep(std::uint32_t ms) { note(fake::Op::sleep, -1, ms); }

// Without a scripted reading the clock advances by one per call from the last reading, so
// busy-waits still end once the script runs out.
std::uint32_t Model::tick() {
    std::uint32_t reading = lastTick_ + 1;
    if (!ticks_.empty()) {
        reading = ticks_.front();
        ticks_.pop_front();
    }
    lastTick_ = reading;
    note(fake::Op::tick, -1, reading);
    return reading;
}

// --- one-shot transactions --------------------------------------------------------

std::int32_t Model::getData(std::int32_t cmdLen, std::uint8_t* cmd, std::int32_t replyLen,
                            std::uint8_t* reply, const char* ipText) {
    // Negative lengths and INT32_MAX return 2 before any platform call, since the checksum byte
    // adds one to each length. Codes: 1 no connection, 2 a failed send or nothing received, 3 a
    // short reply, 4 a bad checksum, 0 success.
    if (cmdLen < 0 || replyLen < 0 || cmdLen == INT32_MAX || replyLen == INT32_MAX) return 2;
    Handle sock = -1;
    if (!openDevice(&sock, ipText, 2)) return 1;
    // The checksum is written into cmd[cmdLen], so the caller's buffer holds cmdLen + 1 bytes and
    // the expected buffer changes too.
    cmd[cmdLen] = sum(cmd, cmdLen);
    std::int32_t result = 0;
    if (!sendAll(sock, cmd, cmdLen + 1)) {
        result = 2;
    } else if (replyLen > 0) {
        const auto wait = static_cast<std::int32_t>(kit::readWaitSeconds(cmd[1], static_cast<std::size_t>(replyLen)));
        // replyLen + 1 covers the reply and its checksum byte; the wait depends on the command
        // byte and the reply length.
        const std::int32_t got = receive(sock, reply, replyLen + 1, wait, static_cast<std::int32_t>(kit::chunkLength));
        if (got == 0) {
            result = 2;
        } else if (got <= replyLen) {
            result = 3;
        } else if (sum(reply, replyLen) != reply[replyLen]) {
            result = 4;
        } else {
            // The acknowledgement's own send result is ignored: the result stays 0 and the 100
            // sleep follows either way.
            const kit::Bytes ack = kit::acknowledgement();
            sendAll(sock, ack.data(), 2);
            sleep(100);
        }
    }
    // Every path that reached a connection closes it here.
    close(sock);
    return result;
}

std::int32_t Model::sendData(std::int32_t cmdLen, std::uint8_t* cmd, std::int32_t dataLen,
                             std::uint8_t* data, const char* ipText) {
    if (cmdLen < 0 || dataLen < 0 || cmdLen == INT32_MAX || dataLen == INT32_MAX) return 2;
    Handle sock = -1;
    if (!openDevice(&sock, ipText, 1)) return 1;
    cmd[cmdLen] = sum(cmd, cmdLen);
    std::int32_t result = 0;
    if (!sendAll(sock, cmd, cmdLen + 1)) {
        result = 2;
    } else if (dataLen > 0) {
        // The data gets its checksum in data[dataLen], and the whole block is sent paced.
        data[dataLen] = sum(data, dataLen);
        const std::int32_t block = dataLen + 1;
        if (!sendPaced(sock, data, block)) {
            result = 2;
        } else if (!kit::isQuietWrite(cmd[1])) {
            const auto blockLength = static_cast<std::size_t>(block);
            if (const std::uint32_t pause = kit::writeAckPauseMs(blockLength)) sleep(pause);
            switch (awaitAck(sock, static_cast<std::int32_t>(kit::writeAckWaitSeconds(blockLength)))) {
                case Ack::acknowledged: result = 0; break;
                case Ack::closed: result = 1; break;
                case Ack::readError: result = 2; break;
                case Ack::silent:
                case Ack::oneByte: result = 3; break;
                case Ack::otherBytes: result = 4; break;
            }
        }
    }
    close(sock);
    return result;
}

std::int32_t Model::sendBlack(std::int32_t deviceNo, std::int32_t entryCount,
                              const std::uint8_t* entries, const char* ipText) {
    Handle sock = -1;
    if (!openDevice(&sock, ipText, 2)) return 1;
    // The connection is opened before entryCount is checked, so an empty list still connects,
    // closes, and returns 6.
    if (entryCount <= 0) {
        close(sock);
        return 6;
    }
    const Bytes header = kit::blackListHeader(kit::deviceByte(deviceNo));
    const Bytes block = kit::listBlock(entryNumbers(entries, entryCount));
    std::int32_t result = 2;
    // A failed header or block send leaves 2; otherwise an acknowledgement gives 0 and any other
    // outcome gives 1.
    if (sendAll(sock, header.data(), 5) &&
        sendPaced(sock, block.data(), static_cast<std::int32_t>(block.size())))
        result = awaitAck(sock, kit::blackListAckWaitSeconds) == Ack::acknowledged ? 0 : 1;
    close(sock);
    return result;
}

// --- held connections ----------------------------------------------------------------

std::int32_t Model::connectDevice(const char* ipText, std::int32_t port) {
    Handle sock = -1;
    // A single attempt on the given port, with no retry; the handle itself is the result.
    return open(&sock, ipText, port) ? sock : -1;
}

std::int32_t Model::closeDevice(Handle sock) {
    close(sock);
    return 0;
}

std::int32_t Model::comm(std::int32_t sendLen, const std::uint8_t* sendBuf, std::int32_t recvLen,
                         std::uint8_t* recvBuf, Handle sock) {
    // A negative sendLen returns -1 before any platform call. A zero sendLen still records a send
    // of 0 bytes.
    if (sendLen < 0 || !sendAll(sock, sendBuf, sendLen)) return -1;
    if (recvLen == 0) return 0;
    if (recvLen < 0) return -2;
    // A 2-second wait with no cap on each read; anything short of recvLen is -2.
    return receive(sock, recvBuf, recvLen, 2, INT32_MAX) == recvLen ? 0 : -2;
}

std::int32_t Model::get(std::int32_t sendLen, const std::uint8_t* sendBuf, std::int32_t recvLen,
                        std::uint8_t* recvBuf, Handle sock) {
    const std::int32_t result = comm(sendLen, sendBuf, recvLen, recvBuf, sock);
    if (result == 0 && recvLen > 0) {
        const std::uint8_t zeros[2] = {0, 0};
        // Two zero bytes follow only a complete, non-empty reply, and their send result is
        // ignored.
        sendAll(sock, zeros, 2);
    }
    return result;
}

std::int32_t Model::send(std::int32_t sendLen, const std::uint8_t* sendBuf, std::int32_t dataLen,
                         Handle sock) {
    if (sendLen < 0 || !sendAll(sock, sendBuf, sendLen)) return -1;
    if (dataLen == 0) return 0;
    // dataLen only sets the wait, because no data block is sent here. Example: 2000 gives 2000/900
    // + 2 = 4 seconds; the max keeps large negative values at 0.
    const std::int32_t wait = std::max(0, dataLen / 900 + 2);
    return awaitAck(sock, wait) == Ack::acknowledged ? 0 : 1;
}

std::int32_t Model::onNet(std::int32_t deviceNo, std::uint8_t* out, Handle sock) {
    const std::int32_t echo = deviceNo % 256;
    const Bytes first = kit::presenceHeader(kit::deviceByte(echo));
    if (!sendAll(sock, first.data(), 5)) return -1;
    std::uint8_t one[8] = {};
    // Both replies must arrive whole, or the result is 3.
    if (receive(sock, one, 8, 2, INT32_MAX) != 8) return 3;
    // Each reading is recorded, so the trace shows every pass of the busy-wait. Unsigned
    // subtraction survives a wrap: a start of 4294967290 and a reading of 5 give 11.
    const std::uint32_t start = tick();
    while (tick() - start <= kit::presenceGapMs) {
    }
    const Bytes second = kit::presenceSecondHeader(one[0], one[1]);
    if (!sendAll(sock, second.data(), 5)) return -1;
    std::uint8_t two[6] = {};
    if (receive(sock, two, 6, 2, INT32_MAX) != 6) return 3;
    // out is written only when byte 1 of the second reply echoes the device byte: three bytes from
    // that reply, then bytes 2 to 5 of the first. Otherwise out is left untouched and the result
    // is still 0.
    if (static_cast<std::int32_t>(two[1]) == echo) {
        const std::uint8_t answer[7] = {two[1], two[2], two[3], one[2], one[3], one[4], one[5]};
        std::copy_n(answer, 7, out);
    }
    return 0;
}

// --- comparison ----------------------------------------------------------------------

std::string Model::differences() const {
    // The first mismatch is reported: traces line by line, with the shorter side padded by
    // "(nothing)", then offered payloads, then wire bytes, then the unread device queue.
    const std::vector<std::string> actual = actualTrace();
    for (std::size_t i = 0; i < std::max(actual.size(), trace.size()); ++i) {
        const std::string a = i < actual.size() ? actual[i] : "(nothing)";
        const std::string e = i < trace.size() ? trace[i] : "(nothing)";
        if (a != e)
            return "platform call " + std::to_string(i) + ": library made '" + a +
                   "', expected '" + e + "'";
    }
    // Only the common count is compared, because every send is also a trace line, so a difference
    // in send count already shows up above.
    for (std::size_t i = 0; i < std::min(offered.size(), fake::sends.size()); ++i)
        if (offered[i] != fake::sends[i])
            return "send " + std::to_string(i) + ": library offered " + fake::hex(fake::sends[i]) +
                   ", expected " + fake::hex(offered[i]);
    if (wire != fake::wire) return "bytes on the wire differ from the expected ones";
    if (describe(device) != describe(fake::script.device))
        return "left unread: " + describe(fake::script.device) + ", expected " + describe(device);
    return {};
}

// --- list block -------------------------------------------------------------------------

std::vector<std::uint32_t> entryNumbers(const std::uint8_t* entries, std::int32_t entryCount) {
    std::vector<std::uint32_t> numbers;
    // A negative count gives an empty list; otherwise 3 * entryCount bytes are read.
    numbers.reserve(static_cast<std::size_t>(std::max(entryCount, 0)));
    for (std::int32_t i = 0; i < entryCount; ++i) numbers.push_back(static_cast<std::uint32_t>(number(entries + 3 * i)));
    return numbers;
}

Bytes referenceListBlock(const std::uint8_t* entries, std::int32_t entryCount) {
    Bytes block = kit::listBlock(entryNumbers(entries, entryCount));
    // Dropping the last byte lets the result be compared with an encoder's block that has no
    // checksum.
    block.pop_back();  // its checksum
    return block;
}

}  // namespace morlune::test
