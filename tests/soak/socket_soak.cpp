// A real-socket fault soak: every export family against the device emulator
// under every fault it can inject (silence, close, reset, one byte at a time,
// garbage, surplus bytes, bad checksum, split or wrong acknowledgement,
// refused connection), thousands of transactions, each result checked. The
// process's open descriptors are counted before and after: none may leak.
//
// The soak is a table of rows: the fault, the call, the result it must give
// and what the host's buffers must hold afterwards, and how often the row
// comes. Faults that cost a wait (silence) come once per run; the fast ones
// come many times. MORLUNE_SOAK_ROUNDS scales the run (default 25 rounds of
// 4 workers).
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "morlune.h"
#include "morlune_kit/lists.h"
#include "morlune_kit/wire.h"
#include "morlune_sim/emulator.h"
#include "morlune_test/descriptors.h"
#include "morlune_test/guarded.h"
#include "morlune_test/listen.h"

namespace {

namespace kit = morlune::kit;
namespace step = morlune::sim::step;
using morlune::sim::Bytes;
using morlune::sim::Emulator;
using morlune::sim::Face;
using morlune::sim::Fault;
using morlune::sim::Millis;
using morlune::sim::Reaction;
using morlune::sim::Scenario;
using morlune::sim::Script;
using morlune::sim::Step;
using morlune::test::Endpoint;
using morlune::test::Guarded;

constexpr std::uint8_t readCode = kit::codeRead;
constexpr std::uint8_t quickReadCode = 0xA1;  // 1 s reply wait
constexpr std::uint8_t writeCode = 0x20;
constexpr std::uint8_t quietWriteCode = 0xB5; // no acknowledgement awaited
constexpr std::size_t replyLength = 16;
constexpr std::size_t dataLength = 10;        // a block of 11: no pacing pauses, 1 s ack wait
constexpr std::size_t bigDataLength = 1000;   // paced

// Device numbers name the fault the device injects.
enum Dev : std::uint8_t {
    sound = 1, bytewise, surplus, badSum, closes, resets, silent, oneByte, wrongAck, swappedAck,
    splitAck, bigBlock
};

Scenario faults() {
    Scenario s;
    auto read = [&](std::uint8_t dev, std::uint8_t code) -> Reaction& {
        Reaction& r = s.on(dev, code);
        r.replyLength = replyLength;
        return r;
    };
    read(sound, readCode);
    read(bytewise, readCode).pieces = std::vector<std::size_t>(replyLength + 1, 1);
    s.on(bytewise, readCode).gap = Millis{1};
    read(surplus, readCode).surplus = {0x55, 0x66, 0x77};
    read(badSum, readCode).fault = Fault::badChecksum;
    read(closes, readCode).fault = Fault::close;
    read(resets, readCode).fault = Fault::reset;
    read(silent, quickReadCode).fault = Fault::silence;

    auto write = [&](std::uint8_t dev, std::uint8_t code = writeCode) -> Reaction& {
        Reaction& r = s.on(dev, code);
        r.dataLength = dev == bigBlock ? bigDataLength : dataLength;
        return r;
    };
    write(sound);
    write(sound, quietWriteCode);
    write(bigBlock);
    write(surplus).surplus = {0x55};
    write(closes).fault = Fault::close;
    write(resets).fault = Fault::reset;
    write(silent).fault = Fault::silence;
    write(oneByte).ack = Bytes{0x02};
    write(wrongAck).ack = Bytes{0x02, 0x4E};
    write(swappedAck).ack = Bytes{0x4F, 0x02};
    write(splitAck).pieces = {1, 1};
    s.on(splitAck, writeCode).gap = Millis{80};

    s.on(surplus, kit::codeBlackList).surplus = {0x55};
    s.on(closes, kit::codeBlackList).fault = Fault::close;
    s.on(resets, kit::codeBlackList).fault = Fault::reset;
    s.on(silent, kit::codeBlackList).fault = Fault::silence;
    s.on(oneByte, kit::codeBlackList).ack = Bytes{0x02};
    s.on(swappedAck, kit::codeBlackList).ack = Bytes{0x4F, 0x02};
    s.on(splitAck, kit::codeBlackList).pieces = {1, 1};
    s.on(splitAck, kit::codeBlackList).gap = Millis{80};
    return s;
}

Bytes soundReply(std::uint8_t dev, std::uint8_t code) {
    return kit::withSum(morlune::sim::paddedReply({}, replyLength, dev, code));
}

Bytes spoiledReply(std::uint8_t dev, std::uint8_t code) {
    Bytes reply = soundReply(dev, code);
    reply.back() = static_cast<std::uint8_t>(reply.back() + 1);
    return reply;
}

// `bytes`, then the buffer's fill up to `size`: what a host buffer of that
// size holds once the library wrote `bytes` into it.
Bytes filled(Bytes bytes, std::size_t size) {
    bytes.resize(size, Guarded::guardByte);
    return bytes;
}

// --- the table ----------------------------------------------------------------

// When a row comes: `times` in every round whose number is `at` modulo
// `every`; slow rows only once per run (round 0 of worker 0).
struct Often {
    int every = 1;
    int at = 0;
    int times = 1;
    bool slow = false;
};
constexpr Often eachRound{};
constexpr Often threeTimes{1, 0, 3};
constexpr Often once{1, 0, 1, true};
constexpr Often tenth(int at) { return Often{10, at}; }

// What a scripted device sends before it ends its side.
enum class Sends { nothing, replyPart, garbage, randomPart };
enum class Ends { close, reset, silent };

// What the host's buffers must hold afterwards.
enum class Expect {
    soundReply,    // the device's reply and its checksum, the command completed in place
    spoiledReply,  // the same with a wrong checksum
    untouched,     // the buffers as they were: nothing written
    deviceSent,    // what the scripted device sent, and nothing after it
    checksummed,   // the data block completed in place with its checksum
    entriesKept,   // the list entries unchanged
    listRecorded,  // the entries unchanged, and the device decoded the very numbers
    surplusNext,   // the surplus the previous reply left queued
    presence,      // the seven answer bytes of the device's two replies
    echoOnly,      // the presence answer only where byte 1 of the second reply echoes the device
    nothing,       // the call has no host buffer
};

enum class Call { read, write, black, connect, comm, get, ackOnly, send, readRest, onNet };

// A one-shot transaction (or a connection attempt) against the device face
// (the fault is the device number), a scripted device, or an address where
// nothing listens.
enum class Target { device, scripted, nobody };

struct Row {
    const char* name;
    Call call;
    Target target;
    std::uint8_t dev;
    std::uint8_t code;
    Sends sends;
    Ends ends;
    std::int32_t result;
    Expect expect;
    Often often;
};

const Row oneShotRows[] = {
    // IPGetData
    {"IPGetData sound", Call::read, Target::device, sound, readCode, Sends::nothing, Ends::close, 0, Expect::soundReply, tenth(0)},
    {"IPGetData one byte at a time", Call::read, Target::device, bytewise, readCode, Sends::nothing, Ends::close, 0, Expect::soundReply, tenth(0)},
    {"IPGetData surplus", Call::read, Target::device, surplus, readCode, Sends::nothing, Ends::close, 0, Expect::soundReply, tenth(0)},
    {"IPGetData bad checksum", Call::read, Target::device, badSum, readCode, Sends::nothing, Ends::close, 4, Expect::spoiledReply, threeTimes},
    {"IPGetData close instead of reply", Call::read, Target::device, closes, readCode, Sends::nothing, Ends::close, 2, Expect::untouched, threeTimes},
    {"IPGetData reset instead of reply", Call::read, Target::device, resets, readCode, Sends::nothing, Ends::close, 2, Expect::untouched, threeTimes},
    {"IPGetData close mid-reply", Call::read, Target::scripted, closes, readCode, Sends::replyPart, Ends::close, 3, Expect::deviceSent, threeTimes},
    {"IPGetData reset mid-reply", Call::read, Target::scripted, resets, readCode, Sends::replyPart, Ends::reset, 3, Expect::deviceSent, threeTimes},
    {"IPGetData garbage", Call::read, Target::scripted, 9, readCode, Sends::garbage, Ends::silent, 4, Expect::deviceSent, threeTimes},
    {"IPGetData silence (1 s)", Call::read, Target::device, silent, quickReadCode, Sends::nothing, Ends::close, 2, Expect::untouched, once},
    {"IPGetData refused", Call::read, Target::nobody, 1, readCode, Sends::nothing, Ends::close, 1, Expect::untouched, eachRound},
    // IPSendData
    {"IPSendData sound", Call::write, Target::device, sound, writeCode, Sends::nothing, Ends::close, 0, Expect::checksummed, eachRound},
    {"IPSendData no ack awaited (B5)", Call::write, Target::device, sound, quietWriteCode, Sends::nothing, Ends::close, 0, Expect::checksummed, eachRound},
    {"IPSendData surplus after ack", Call::write, Target::device, surplus, writeCode, Sends::nothing, Ends::close, 0, Expect::checksummed, eachRound},
    {"IPSendData close instead of ack", Call::write, Target::device, closes, writeCode, Sends::nothing, Ends::close, 1, Expect::checksummed, eachRound},
    {"IPSendData reset instead of ack", Call::write, Target::device, resets, writeCode, Sends::nothing, Ends::close, 2, Expect::checksummed, eachRound},
    {"IPSendData one byte of ack", Call::write, Target::device, oneByte, writeCode, Sends::nothing, Ends::close, 3, Expect::checksummed, eachRound},
    {"IPSendData wrong ack 02 4E", Call::write, Target::device, wrongAck, writeCode, Sends::nothing, Ends::close, 4, Expect::checksummed, eachRound},
    {"IPSendData swapped ack 4F 02", Call::write, Target::device, swappedAck, writeCode, Sends::nothing, Ends::close, 4, Expect::checksummed, eachRound},
    {"IPSendData split ack", Call::write, Target::device, splitAck, writeCode, Sends::nothing, Ends::close, 3, Expect::checksummed, tenth(1)},
    {"IPSendData silence (1 s)", Call::write, Target::device, silent, writeCode, Sends::nothing, Ends::close, 3, Expect::checksummed, once},
    {"IPSendData 1000-byte block, paced", Call::write, Target::device, bigBlock, writeCode, Sends::nothing, Ends::close, 0, Expect::checksummed, once},
    {"IPSendData refused", Call::write, Target::nobody, 1, readCode, Sends::nothing, Ends::close, 1, Expect::untouched, eachRound},
    // IPsendBlack
    {"IPsendBlack sound", Call::black, Target::device, sound, kit::codeBlackList, Sends::nothing, Ends::close, 0, Expect::listRecorded, eachRound},
    {"IPsendBlack surplus after ack", Call::black, Target::device, surplus, kit::codeBlackList, Sends::nothing, Ends::close, 0, Expect::entriesKept, eachRound},
    {"IPsendBlack close instead of ack", Call::black, Target::device, closes, kit::codeBlackList, Sends::nothing, Ends::close, 1, Expect::entriesKept, eachRound},
    {"IPsendBlack reset instead of ack", Call::black, Target::device, resets, kit::codeBlackList, Sends::nothing, Ends::close, 1, Expect::entriesKept, eachRound},
    {"IPsendBlack one byte of ack", Call::black, Target::device, oneByte, kit::codeBlackList, Sends::nothing, Ends::close, 1, Expect::entriesKept, eachRound},
    {"IPsendBlack swapped ack", Call::black, Target::device, swappedAck, kit::codeBlackList, Sends::nothing, Ends::close, 1, Expect::entriesKept, eachRound},
    {"IPsendBlack split ack", Call::black, Target::device, splitAck, kit::codeBlackList, Sends::nothing, Ends::close, 1, Expect::entriesKept, tenth(2)},
    {"IPsendBlack silence (1 s)", Call::black, Target::device, silent, kit::codeBlackList, Sends::nothing, Ends::close, 1, Expect::entriesKept, once},
    {"IPsendBlack refused", Call::black, Target::nobody, 1, kit::codeBlackList, Sends::nothing, Ends::close, 1, Expect::entriesKept, eachRound},
    // ipConnectDevice
    {"ipConnectDevice refused", Call::connect, Target::nobody, 0, 0, Sends::nothing, Ends::close, -1, Expect::nothing, eachRound},
};

// A turn on a held connection to the device face: these rows in order, in
// the turns that `often` names (`every`/`at` count turns here). A small send
// behind an unanswered one waits for the device's delayed ACK (Nagle): the
// 00 00 of IPget and the host's own acknowledgement come every few turns only.
constexpr int turnsPerSession = 10;
const Row heldRows[] = {
    {"IPComm sound", Call::comm, Target::device, sound, readCode, Sends::nothing, Ends::close, 0, Expect::soundReply, eachRound},
    {"IPsend host ack, no wait", Call::ackOnly, Target::device, 0, 0, Sends::nothing, Ends::close, 0, Expect::nothing, Often{5, 0}},
    {"IPComm/IPget one byte at a time", Call::comm, Target::device, bytewise, readCode, Sends::nothing, Ends::close, 0, Expect::soundReply, Often{turnsPerSession, 0}},
    {"IPget sound", Call::get, Target::device, sound, readCode, Sends::nothing, Ends::close, 0, Expect::soundReply, Often{5, 1}},
    {"IPComm/IPget bad checksum (taken as it is)", Call::comm, Target::device, badSum, readCode, Sends::nothing, Ends::close, 0, Expect::spoiledReply, eachRound},
    {"IPComm/IPget bad checksum (taken as it is)", Call::get, Target::device, badSum, readCode, Sends::nothing, Ends::close, 0, Expect::spoiledReply, Often{5, 1}},
    // Surplus stays queued: the next receive reads it first.
    {"IPComm surplus", Call::comm, Target::device, surplus, readCode, Sends::nothing, Ends::close, 0, Expect::soundReply, eachRound},
    {"IPComm reads the surplus next", Call::readRest, Target::device, surplus, readCode, Sends::nothing, Ends::close, 0, Expect::surplusNext, eachRound},
    // Writes over the held connection: command, block, acknowledgement.
    {"IPsend sound", Call::send, Target::device, sound, writeCode, Sends::nothing, Ends::close, 0, Expect::nothing, eachRound},
    {"IPsend wrong, swapped or partial ack", Call::send, Target::device, oneByte, writeCode, Sends::nothing, Ends::close, 1, Expect::nothing, eachRound},
    {"IPsend wrong, swapped or partial ack", Call::send, Target::device, wrongAck, writeCode, Sends::nothing, Ends::close, 1, Expect::nothing, eachRound},
    {"IPsend wrong, swapped or partial ack", Call::send, Target::device, swappedAck, writeCode, Sends::nothing, Ends::close, 1, Expect::nothing, eachRound},
    // The query spins 11 ms: every other turn.
    {"iPonNet sound", Call::onNet, Target::device, 20, 0, Sends::nothing, Ends::close, 0, Expect::presence, Often{2, 0}},
};

// After the turns, on the same connection (`every`/`at` count rounds again).
// The device closes or resets instead of answering: -2, and the connection
// is of no further use.
const Row heldEndRows[] = {
    {"IPComm silence (2 s)", Call::comm, Target::device, silent, quickReadCode, Sends::nothing, Ends::close, -2, Expect::untouched, once},
    {"IPComm close instead of reply", Call::comm, Target::device, closes, readCode, Sends::nothing, Ends::close, -2, Expect::untouched, Often{2, 0}},
    {"IPComm reset instead of reply", Call::comm, Target::device, resets, readCode, Sends::nothing, Ends::close, -2, Expect::untouched, Often{2, 1}},
};

// Each on a held connection of its own to a scripted device.
const Row scriptedHeldRows[] = {
    {"IPComm/IPget close mid-reply", Call::comm, Target::scripted, 1, readCode, Sends::randomPart, Ends::close, -2, Expect::deviceSent, eachRound},
    {"IPComm reset mid-reply", Call::comm, Target::scripted, 1, readCode, Sends::randomPart, Ends::reset, -2, Expect::deviceSent, eachRound},
    {"IPComm/IPget close mid-reply", Call::get, Target::scripted, 1, readCode, Sends::randomPart, Ends::close, -2, Expect::deviceSent, eachRound},
    // Presence query answered with garbage: out is written only when byte 1
    // of the second reply echoes the device number (made to in the first row).
    {"iPonNet garbage replies", Call::onNet, Target::scripted, 1, 0, Sends::garbage, Ends::silent, 0, Expect::echoOnly, eachRound},
    {"iPonNet garbage replies", Call::onNet, Target::scripted, 0, 0, Sends::garbage, Ends::silent, 0, Expect::echoOnly, eachRound},
};

bool comes(const Often& often, int index, bool slowRun) {
    if (often.slow) return slowRun;
    return index % often.every == often.at;
}

// --- running rows ---------------------------------------------------------------

class Soak {
public:
    Soak() : rng_(20261211) {}

    void add(const Soak& other) {
        transactions_ += other.transactions_;
        unexpected_ += other.unexpected_;
        for (const auto& [what, count] : other.byKind_) byKind_[what] += count;
    }

    void expect(const std::string& what, std::int32_t result, std::int32_t expected, bool bytesRight = true) {
        ++transactions_;
        ++byKind_[what];
        if (result != expected || !bytesRight) {
            ++unexpected_;
            if (unexpected_ <= 20)
                ADD_FAILURE() << what << ": result " << result << ", expected " << expected
                              << (bytesRight ? "" : ", host buffer wrong");
        }
    }

    std::uint8_t byte() { return static_cast<std::uint8_t>(rng_()); }
    std::size_t below(std::size_t n) { return rng_() % n; }
    Bytes bytes(std::size_t n) {
        Bytes out(n);
        for (auto& b : out) b = byte();
        return out;
    }

    void report() const {
        std::cout << "transactions " << transactions_ << ", unexpected results " << unexpected_ << "\n";
        for (const auto& [what, count] : byKind_) std::cout << "  " << what << ": " << count << "\n";
    }
    long unexpected() const { return unexpected_; }

private:
    std::mt19937 rng_;
    long transactions_ = 0;
    long unexpected_ = 0;
    std::map<std::string, long> byKind_;
};

// One worker's emulator and addresses.
struct Devices {
    Emulator& emulator;
    std::string device;    // port 8000, the faults by device number
    std::string scripted;  // port 8000, scripted connections in order
    std::string nobody;    // port 8000 free when probed: refused at once
    Endpoint held;         // any port, the faults by device number
    Endpoint heldScripted;
};

Step ending(Ends ends) {
    switch (ends) {
        case Ends::reset: return step::reset();
        case Ends::silent: return step::silent();
        case Ends::close: break;
    }
    return step::close();
}

// What a scripted one-shot device sends: the first 1 to 16 bytes of a sound
// reply, or a reply of the full length whose last byte is not its checksum.
Bytes scriptedReply(Soak& soak, Sends sends) {
    if (sends == Sends::replyPart) {
        const Bytes whole = soundReply(closes, readCode);
        return Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(1 + soak.below(replyLength)));
    }
    Bytes garbage = soak.bytes(replyLength);
    garbage.push_back(static_cast<std::uint8_t>(kit::sum8(garbage) + 1 + soak.below(255)));
    return garbage;
}

// Up to 12 rising numbers, 1 to 8 apart.
std::vector<std::uint32_t> someNumbers(Soak& soak) {
    std::vector<std::uint32_t> numbers;
    std::uint32_t n = 0;
    const std::size_t count = soak.below(12) + 1;
    for (std::size_t i = 0; i < count; ++i) numbers.push_back(n += 1 + static_cast<std::uint32_t>(soak.below(8)));
    return numbers;
}

void runOneShot(Soak& soak, Devices& at, const Row& row) {
    const std::string& address = row.target == Target::device ? at.device
                                 : row.target == Target::scripted ? at.scripted
                                                                  : at.nobody;
    // The command buffer's spare byte starts as the guard fill: the library
    // completes it with the checksum, or leaves it alone when refused.
    const Bytes command{row.dev, row.code, 0x00, 0x00, Guarded::guardByte};
    Guarded cmd(command);
    const Bytes completed = kit::withSum(Bytes{row.dev, row.code, 0x00, 0x00});
    switch (row.call) {
        case Call::read: {
            Bytes wanted;
            if (row.target == Target::scripted) {
                wanted = scriptedReply(soak, row.sends);
                at.emulator.addScript({step::expect(5), step::send(wanted), ending(row.ends)});
            } else if (row.expect == Expect::soundReply) {
                wanted = soundReply(row.dev, row.code);
            } else if (row.expect == Expect::spoiledReply) {
                wanted = spoiledReply(row.dev, row.code);
            }
            Guarded reply(replyLength + 1);
            const std::int32_t result = IPGetData(4, cmd.data(), replyLength, reply.data(), address.c_str());
            soak.expect(row.name, result, row.result,
                        reply.contents() == filled(wanted, replyLength + 1) && reply.guardsIntact() &&
                            cmd.contents() == (row.target == Target::nobody ? command : completed) &&
                            cmd.guardsIntact());
            break;
        }
        case Call::write: {
            if (row.target == Target::nobody) {
                // Four bytes of data behind a refused connection: nothing written.
                Guarded data(replyLength + 1);
                const std::int32_t result = IPSendData(4, cmd.data(), 4, data.data(), address.c_str());
                soak.expect(row.name, result, row.result,
                            cmd.contents() == command &&
                                data.contents() == Bytes(replyLength + 1, Guarded::guardByte) && data.guardsIntact());
                break;
            }
            const std::size_t length = row.dev == bigBlock ? bigDataLength : dataLength;
            Guarded data(filled(soak.bytes(length), length + 1));
            const Bytes wanted = kit::withSum(Bytes(data.data(), data.data() + length));
            const std::int32_t result =
                IPSendData(4, cmd.data(), static_cast<std::int32_t>(length), data.data(), address.c_str());
            soak.expect(row.name, result, row.result, data.contents() == wanted && data.guardsIntact());
            break;
        }
        case Call::black: {
            const std::vector<std::uint32_t> numbers = row.target == Target::nobody ? std::vector<std::uint32_t>{5} : someNumbers(soak);
            const Bytes entries = kit::listEntries(numbers);
            Guarded list(entries);
            const std::int32_t result =
                IPsendBlack(row.dev, static_cast<std::int32_t>(numbers.size()), list.data(), address.c_str());
            bool right = list.contents() == entries && list.guardsIntact();
            if (row.expect == Expect::listRecorded) {
                const auto lists = at.emulator.blackLists();
                right = right && !lists.empty() && lists.back().list.sound && lists.back().list.numbers == numbers;
            }
            soak.expect(row.name, result, row.result, right);
            break;
        }
        case Call::connect: {
            const std::int32_t sock = ipConnectDevice(address.c_str(), 8000);
            if (sock != -1) ipCloseDevice(sock);
            soak.expect(row.name, sock, row.result);
            break;
        }
        default: ADD_FAILURE() << row.name << ": not a one-shot call";
    }
}

// One exchange on the held connection `sock` to the device face; `turn`
// picks the presence query's device number.
void runHeld(Soak& soak, std::int32_t sock, const Row& row, int turn) {
    const Bytes frame = kit::commandHeader(row.dev, row.code);
    switch (row.call) {
        case Call::comm:
        case Call::get: {
            Guarded reply(replyLength + 1);
            const Bytes wanted = row.expect == Expect::soundReply     ? soundReply(row.dev, row.code)
                                 : row.expect == Expect::spoiledReply ? spoiledReply(row.dev, row.code)
                                                                      : Bytes{};
            const auto length = static_cast<std::int32_t>(replyLength + 1);
            const std::int32_t result = row.call == Call::get
                                            ? IPget(5, frame.data(), length, reply.data(), sock)
                                            : IPComm(5, frame.data(), length, reply.data(), 0, sock);
            soak.expect(row.name, result, row.result,
                        reply.contents() == filled(wanted, replyLength + 1) && reply.guardsIntact());
            break;
        }
        case Call::ackOnly: {
            const Bytes ack = kit::acknowledgement();
            soak.expect(row.name, IPsend(2, ack.data(), 0, 0, sock), row.result);
            break;
        }
        case Call::readRest: {
            Guarded rest(3);
            const std::int32_t result = IPComm(0, frame.data(), 3, rest.data(), 0, sock);
            soak.expect(row.name, result, row.result, rest.contents() == Bytes{0x55, 0x66, 0x77} && rest.guardsIntact());
            break;
        }
        case Call::send: {
            Bytes message = frame;
            const Bytes block = kit::withSum(soak.bytes(dataLength));
            message.insert(message.end(), block.begin(), block.end());
            soak.expect(row.name,
                        IPsend(static_cast<std::int32_t>(message.size()), message.data(),
                               static_cast<std::int32_t>(dataLength), 0, sock),
                        row.result);
            break;
        }
        case Call::onNet: {
            const auto who = static_cast<std::uint8_t>(row.dev + turn);
            const Bytes one = morlune::sim::presenceFirstReply(who);
            const Bytes two = morlune::sim::presenceSecondReply(who);
            Guarded out(7);
            const std::int32_t present = iPonNet(who, out.data(), sock);
            soak.expect(row.name, present, row.result,
                        out.contents() == Bytes{two[1], two[2], two[3], one[2], one[3], one[4], one[5]} &&
                            out.guardsIntact());
            break;
        }
        default: ADD_FAILURE() << row.name << ": not a held call";
    }
}

// A held connection of its own to a scripted device.
void runScriptedHeld(Soak& soak, Devices& at, const Row& row) {
    if (row.call == Call::onNet) {
        Bytes one = soak.bytes(8), two = soak.bytes(6);
        const std::uint8_t who = soak.byte();
        if (row.dev == 1) two[1] = who;
        at.emulator.addScript({step::expect(5), step::sendPieces(one, {3}, Millis{0}), step::expect(5), step::send(two),
                               ending(row.ends)});
        const std::int32_t sock = ipConnectDevice(at.heldScripted.address.c_str(), at.heldScripted.port);
        if (sock == -1) {
            soak.expect("ipConnectDevice", -1, 0);
            return;
        }
        Guarded out(7);
        const Bytes wantOut = two[1] == who ? Bytes{two[1], two[2], two[3], one[2], one[3], one[4], one[5]}
                                            : Bytes(7, Guarded::guardByte);
        const std::int32_t present = iPonNet(who, out.data(), sock);
        soak.expect(row.name, present, row.result, out.contents() == wantOut && out.guardsIntact());
        const std::size_t index = at.emulator.connectionCount() - 1;
        ipCloseDevice(sock);
        const auto transcript = at.emulator.transcript(index, std::chrono::seconds(5));
        Bytes wire = kit::presenceHeader(who);
        const Bytes second = kit::presenceSecondHeader(one[0], one[1]);
        wire.insert(wire.end(), second.begin(), second.end());
        soak.expect("iPonNet headers on the wire", transcript.received == wire ? 0 : 1, 0);
        return;
    }
    const Bytes part = soak.bytes(1 + soak.below(5));
    at.emulator.addScript({step::expect(5), step::send(part), ending(row.ends)});
    const std::int32_t sock = ipConnectDevice(at.heldScripted.address.c_str(), at.heldScripted.port);
    if (sock == -1) {
        soak.expect("ipConnectDevice", -1, 0);
        return;
    }
    const Bytes frame = kit::commandHeader(row.dev, row.code);
    Guarded reply(6);
    const std::int32_t result = row.call == Call::get ? IPget(5, frame.data(), 6, reply.data(), sock)
                                                      : IPComm(5, frame.data(), 6, reply.data(), 0, sock);
    soak.expect(row.name, result, row.result, reply.contents() == filled(part, 6) && reply.guardsIntact());
    soak.expect("ipCloseDevice", ipCloseDevice(sock), 0);
}

// One worker: an emulator of its own (so that its scripted connections come
// in its own order) on addresses of its own, and `rounds` rounds of the
// table. Worker 0 also runs the rows that cost a whole wait, once.
void soakWorker(Soak& soak, int worker, int rounds) {
    Emulator emulator;
    emulator.setScenario(faults());
    Devices at{emulator,
               morlune::test::listenDevice(emulator, Face::device),
               morlune::test::listenDevice(emulator, Face::scripted),
               morlune::test::freeLoopbackAddress(),
               morlune::test::listenAnyPort(emulator, Face::device),
               morlune::test::listenAnyPort(emulator, Face::scripted)};
    emulator.start();

    for (int round = 0; round < rounds; ++round) {
        const bool slowRun = round == 0 && worker == 0;
        for (const Row& row : oneShotRows)
            if (comes(row.often, round, slowRun))
                for (int i = 0; i < row.often.times; ++i) runOneShot(soak, at, row);

        const std::int32_t sock = ipConnectDevice(at.held.address.c_str(), at.held.port);
        soak.expect("ipConnectDevice", sock == -1 ? -1 : 0, 0);
        if (sock != -1) {
            for (int turn = 0; turn < turnsPerSession; ++turn)
                for (const Row& row : heldRows)
                    if (comes(row.often, turn, false)) runHeld(soak, sock, row, turn);
            for (const Row& row : heldEndRows)
                if (comes(row.often, round, slowRun)) runHeld(soak, sock, row, 0);
            soak.expect("ipCloseDevice", ipCloseDevice(sock), 0);
        }

        for (const Row& row : scriptedHeldRows)
            if (comes(row.often, round, slowRun)) runScriptedHeld(soak, at, row);
    }
    emulator.stop();
}

TEST(SocketSoak, EveryFaultGivesItsResultAndNothingLeaks) {
    constexpr int workers = 4;  // the time goes in pauses and waits, not in work
    int rounds = 25;
    if (const char* r = std::getenv("MORLUNE_SOAK_ROUNDS")) rounds = std::max(1, std::atoi(r));
    const int before = morlune::test::openDescriptors();
    std::vector<Soak> soaks(workers);
    {
        std::vector<std::thread> pool;
        for (int w = 0; w < workers; ++w)
            pool.emplace_back([&soaks, w, rounds] { soakWorker(soaks[static_cast<std::size_t>(w)], w, rounds); });
        for (auto& t : pool) t.join();
    }
    const int leaked = morlune::test::openDescriptors() - before;
    Soak total;
    for (const Soak& s : soaks) total.add(s);
    total.report();
    std::cout << "leaked descriptors " << leaked << "\n";
    EXPECT_EQ(leaked, 0);
    EXPECT_EQ(total.unexpected(), 0);
}

}  // namespace
