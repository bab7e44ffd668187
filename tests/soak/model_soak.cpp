// Randomized scripts for every export, each run by the library on the
// scripted fake platform and by the reference model; the two must agree on
// the result, every platform call, every byte offered and accepted, the
// host's buffers (guard bytes around each) and what the device leaves unread.
// On every script: each socket closed once, start-up references balanced.
//
// Fixed seeds by default. A longer run with a random seed:
//   MORLUNE_SOAK_SEED=random MORLUNE_SOAK_SCRIPTS=200000 build/asan/tests/soak/model_soak
// A failure prints the seed of its script; MORLUNE_SOAK_SEED=<seed>
// MORLUNE_SOAK_SCRIPTS=1 replays exactly that script.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <random>

#include "fake_platform.h"
#include "morlune_kit/lists.h"
#include "morlune_kit/wire.h"
#include "morlune_test/guarded.h"
#include "morlune_test/loopback.h"
#include "morlune_test/model.h"
#include "morlune.h"

namespace {

using fake::Arrival;
using fake::Bytes;
using morlune::test::Attempt;
using morlune::test::Model;
using morlune::test::Guarded;
using morlune::test::Plan;

// The seed of the first script and how many scripts follow; script i runs on seed + i, so any one
// script can be replayed alone.
struct Run {
    std::uint64_t seed;
    int scripts;
};

// The fixed values hold unless MORLUNE_SOAK_SCRIPTS or MORLUNE_SOAK_SEED is set. A seed is read by
// strtoull with base 0, so decimal, 0x hex and leading-zero octal are all accepted.
Run runFor(std::uint64_t fixedSeed, int fixedScripts) {
    Run run{fixedSeed, fixedScripts};
    if (const char* count = std::getenv("MORLUNE_SOAK_SCRIPTS")) run.scripts = std::atoi(count);
    if (const char* seed = std::getenv("MORLUNE_SOAK_SEED")) {
        // "random" joins two random_device draws: one shifted into the high 32 bits, the other
        // XORed into the low ones.
        run.seed = std::strcmp(seed, "random") == 0
                       ? (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()
                       : std::strtoull(seed, nullptr, 0);
    }
    // The printed range is the seeds the scripts will use. For example, seed 100 with 3 scripts
    // prints "100 .. 102".
    std::cout << "seeds " << run.seed << " .. " << run.seed + static_cast<std::uint64_t>(run.scripts) - 1
              << " (" << run.scripts << " scripts)\n";
    return run;
}

// Every random choice in a script comes from this one generator, in a fixed order. A script's
// inputs, plan and buffers therefore depend only on its seed.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : gen_(seed) {}
    // Both bounds are inclusive. between(0, 99) gives 100 values, so chance(25) is true for 0..24,
    // which is 25 of them.
    std::int32_t between(std::int32_t lo, std::int32_t hi) {
        return std::uniform_int_distribution<std::int32_t>(lo, hi)(gen_);
    }
    bool chance(int percent) { return between(0, 99) < percent; }
    std::uint8_t byte() { return static_cast<std::uint8_t>(between(0, 255)); }
    Bytes bytes(std::int32_t n) {
        Bytes out(static_cast<std::size_t>(n));
        for (auto& b : out) b = byte();
        return out;
    }
    template <typename T>
    T pick(std::initializer_list<T> options) {
        // Each option is equally likely. An option that is listed twice is picked twice as often.
        return options.begin()[between(0, static_cast<std::int32_t>(options.size()) - 1)];
    }

private:
    std::mt19937_64 gen_;
};

// A host buffer between random guard bytes; library and model each work on
// a copy and must end up with the same bytes, guards included.
constexpr std::int32_t guardLength = 16;

// A negative length gives empty content between the guards. The guard bytes are random, so a stray
// write has little chance of leaving them unchanged.
Guarded guarded(Rng& rng, std::int32_t length) {
    const Bytes before = rng.bytes(guardLength);
    const Bytes content = rng.bytes(std::max(length, 0));
    const Bytes after = rng.bytes(guardLength);
    return Guarded(before, content, after);
}

// Returns the empty string when the buffers match, which is what the callers expect. The reported
// index counts from the first content byte. With 16 guard bytes, a mismatch at whole index 14
// reads "[-2]", and one just past 8 content bytes reads "[8]". Both buffers come from one Guarded
// copied before the calls, so they are the same size.
std::string firstDifference(const Guarded& actual, const Guarded& expected, const char* what) {
    const Bytes& got = actual.whole();
    const Bytes& want = expected.whole();
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] != want[i]) {
            const auto index = static_cast<long>(i) - static_cast<long>(actual.guardBefore());
            return std::string(what) + "[" + std::to_string(index) + "] is " + std::to_string(got[i]) +
                   ", expected " + std::to_string(want[i]);
        }
    }
    return {};
}

// Room for `length` bytes and the spare one after them; none for lengths that
// the library refuses.
std::int32_t withSpare(std::int32_t length) {
    // INT32_MAX + 1 would overflow int32, so that length gets no room, like the negative ones. For
    // example, 5 gives 6.
    return length < 0 || length == INT32_MAX ? 0 : length + 1;
}

// Lengths: mostly small, some long enough for several chunks or reads, a
// few negative; INT32_MAX only where the library refuses it before any use.
std::int32_t pickLength(Rng& rng, bool refusedMax = false) {
    // Split of the 100 draws: 2 extreme values, 43 in 0..8, 30 in 9..64, 18 in 65..1100 and 7 in
    // 1100..3000.
    const int r = rng.between(0, 99);
    if (r < 2)
        return refusedMax ? rng.pick<std::int32_t>({-1, -2, -1000, INT32_MIN, INT32_MAX})
                          : rng.pick<std::int32_t>({-1, -2, -1000, INT32_MIN});
    if (r < 45) return rng.between(0, 8);
    if (r < 75) return rng.between(9, 64);
    if (r < 93) return rng.between(65, 1100);
    return rng.between(1100, 3000);
}

// Address text as hosts pass it: mostly one device, sometimes another, and
// text that is no address at all. The fake connects nowhere.
const std::string device = morlune::test::freeLoopbackAddress();
// A second free loopback address, so some scripts name a device other than the usual one.
const std::string otherDevice = morlune::test::freeLoopbackAddress();
// The usual address with a trailing space, to test text that is almost an address.
const std::string deviceWithSpace = device + " ";

// The usual device is listed twice, so it comes up in 2 of 7 picks. The rest are the other device,
// empty text, a name, an out-of-range octet and the spaced form.
const char* pickAddress(Rng& rng) {
    return rng.pick<const char*>({device.c_str(), device.c_str(), otherDevice.c_str(), "", "not-an-address",
                                  "256.1.1.1", deviceWithSpace.c_str()});
}

// 70 of 100 draws connect at once and 10 are pending. The last 20 are split evenly over the four
// failures, 5 each.
Attempt pickAttempt(Rng& rng) {
    const int r = rng.between(0, 99);
    if (r < 70) return Attempt::now;
    if (r < 80) return Attempt::pending;
    return rng.pick({Attempt::startupFails, Attempt::socketFails, Attempt::refused,
                     Attempt::timesOut});
}

// Attempts up to the first success, at most `most`.
void pickAttempts(Rng& rng, Plan& plan, int most) {
    // attempts and handles grow together, one handle per attempt. The list ends at the first
    // attempt that succeeds, or after `most` attempts.
    for (int i = 0; i < most; ++i) {
        const Attempt a = pickAttempt(rng);
        plan.attempts.push_back(a);
        plan.handles.push_back(rng.between(3, 60000));
        if (morlune::test::succeeds(a)) break;
    }
}

// Per send call: mostly everything accepted, sometimes an error or a part.
void pickSends(Rng& rng, Plan& plan, int calls) {
    // Out of 100: 88 send calls accept INT32_MAX, which is everything, 5 fail with -1, 4 accept
    // 0..8 bytes and 3 accept 0..1100.
    for (int i = 0; i < calls; ++i) {
        const int r = rng.between(0, 99);
        plan.sends.push_back(r < 88   ? INT32_MAX
                              : r < 93 ? -1
                              : r < 97 ? rng.between(0, 8)
                                       : rng.between(0, 1100));
    }
}

void pushBytes(Plan& plan, Bytes bytes) {
    // Empty pieces are dropped, so the device never delivers a zero-byte arrival.
    if (!bytes.empty()) plan.device.push_back({Arrival::bytes, std::move(bytes)});
}

void pushEvent(Rng& rng, Plan& plan) {
    // An event arrival carries no bytes. It is a stall, a close or an error, equally likely.
    plan.device.push_back(
        {rng.pick({Arrival::silence, Arrival::closed, Arrival::error}), Bytes{}});
}

// The device answers `answer`, perhaps cut short, perhaps with more behind
// it, in random pieces, with an occasional stall, close or error between
// pieces, and some ending.
void deviceSends(Rng& rng, Plan& plan, Bytes answer) {
    // In one script in four the answer is cut to a random length from 0 to its full size. Cutting
    // to full size changes nothing.
    if (rng.chance(25)) answer.resize(static_cast<std::size_t>(
                            rng.between(0, static_cast<std::int32_t>(answer.size()))));
    if (rng.chance(20)) {
        const Bytes more = rng.bytes(rng.between(1, 6));
        answer.insert(answer.end(), more.begin(), more.end());
    }
    std::size_t at = 0;
    // Half the time a piece is all that is left; otherwise it is 1..left bytes. Every piece holds
    // at least one byte, so the loop always moves forward.
    while (at < answer.size()) {
        const auto left = static_cast<std::int32_t>(answer.size() - at);
        const std::int32_t piece = rng.chance(50) ? left : rng.between(1, left);
        pushBytes(plan, Bytes(answer.begin() + static_cast<std::ptrdiff_t>(at),
                               answer.begin() + static_cast<std::ptrdiff_t>(at) + piece));
        at += static_cast<std::size_t>(piece);
        // Events between pieces are rare (3 in 100) and never come after the last piece.
        if (at < answer.size() && rng.chance(3)) pushEvent(rng, plan);
    }
    // After the last piece, 55 scripts in 100 add an event; the rest leave the stream open with
    // nothing more.
    if (rng.chance(55)) pushEvent(rng, plan);
}

// What a device may send where an acknowledgement is expected.
void deviceAcks(Rng& rng, Plan& plan) {
    // Cases 7, 8 and 9 all take the default, so the plain two bytes in one piece come up 3 times
    // in 10. The other cases split that pair, reverse it, change its second byte, add a byte after
    // it, send 1..3 random bytes, send an event or send nothing.
    switch (rng.between(0, 9)) {
        case 0: pushBytes(plan, {0x02}); pushBytes(plan, {0x4F}); break;
        case 1: pushBytes(plan, {0x4F, 0x02}); break;
        case 2: pushBytes(plan, {0x02, 0x4E}); break;
        case 3: pushBytes(plan, {0x02, 0x4F, rng.byte()}); break;
        case 4: pushBytes(plan, rng.bytes(rng.between(1, 3))); break;
        case 5: pushEvent(rng, plan); break;
        case 6: break;
        default: pushBytes(plan, {0x02, 0x4F}); break;
    }
    // Three times in ten an event follows whatever was sent.
    if (rng.chance(30)) pushEvent(rng, plan);
}

// Checks that hold for every script, whatever the model says.
void expectBalanced(int heldOpen) {
    // Every socket still open holds one start-up reference. Sockets that were never closed are
    // absent from the map, so the per-socket check covers only double closes.
    EXPECT_EQ(fake::openSockets(), heldOpen) << "sockets left open";
    EXPECT_EQ(fake::startupReferences(), heldOpen) << "start-up references left";
    std::map<int, int> closes;
    for (const fake::Event& e : fake::events)
        if (e.op == fake::Op::close) ++closes[e.sock];
    for (const auto& [sock, count] : closes) EXPECT_EQ(count, 1) << "socket " << sock << " closed";
}

// How often each export gave each result.
using Seen = std::map<std::string, int>;

// Keys read like "IPGetData -> 1", and the map sorts them when printed.
void count(Seen& seen, const char* what, std::int32_t result) {
    ++seen[std::string(what) + " -> " + std::to_string(result)];
}

// Runs the scripts, stops at the first one that fails and names its seed;
// prints how often each result came up, so that a run shows what it covered.
template <typename Script>
void soakScripts(std::uint64_t fixedSeed, int fixedScripts, Script script) {
    const Run run = runFor(fixedSeed, fixedScripts);
    Seen seen;
    // HasFailure covers the whole test so far. Since the earlier scripts passed, the first failure
    // belongs to this script, and only its seed is named.
    for (int i = 0; i < run.scripts; ++i) {
        const std::uint64_t seed = run.seed + static_cast<std::uint64_t>(i);
        Rng rng(seed);
        script(rng, seen);
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "failing script: MORLUNE_SOAK_SEED=" << seed
                          << " MORLUNE_SOAK_SCRIPTS=1";
            return;
        }
    }
    // Printed only when every script passed; a failing run returns before this.
    for (const auto& [result, count] : seen) std::cout << "  " << result << ": " << count << "\n";
}

// ---------------------------------------------------------------------------

TEST(ModelSoak, ReadTransaction) {
    soakScripts(0x5eed0001, 20000, [](Rng& rng, Seen& seen) {
        // Eight in ten command lengths are small (0..6). The rest use the full length mix,
        // INT32_MAX included.
        const std::int32_t cmdLen = rng.chance(80) ? rng.between(0, 6) : pickLength(rng, true);
        const std::int32_t replyLen = pickLength(rng, true);
        const char* ipText = pickAddress(rng);
        Plan plan;
        pickAttempts(rng, plan, 2);
        pickSends(rng, plan, 2);
        // The reply holds at most 4000 bytes, and none for a negative length. Eight in ten replies
        // end in their sum8 byte; the rest end in a random byte, which may still match by chance.
        Bytes reply = rng.bytes(std::clamp(replyLen, 0, 4000));
        reply.push_back(rng.chance(80) ? morlune::kit::sum8(reply) : rng.byte());
        deviceSends(rng, plan, reply);

        // At least 2 bytes, so the byte at index 1 exists even when cmdLen is 0 or refused.
        Guarded cmd = guarded(rng, std::max(withSpare(cmdLen), 2));
        Guarded reply1 = guarded(rng, withSpare(replyLen));
        // Only when cmdLen reaches index 1 is that byte replaced by one of the listed values,
        // three times in ten.
        if (rng.chance(30) && cmdLen >= 2) cmd.data()[1] = rng.pick<std::uint8_t>({0xA1, 0xC1, 0xD1});
        // The model and the library start from identical copies, guards included. Each then writes
        // only to its own copy.
        Guarded cmdModel = cmd, replyModel = reply1;

        morlune::test::install(plan);
        Model model(plan);
        // The model runs first, on its own copies, against the same installed plan.
        const std::int32_t expected =
            model.getData(cmdLen, cmdModel.data(), replyLen, replyModel.data(), ipText);
        const std::int32_t result = IPGetData(cmdLen, cmd.data(), replyLen, reply1.data(), ipText);

        EXPECT_EQ(result, expected) << "cmdLen " << cmdLen << ", replyLen " << replyLen;
        EXPECT_EQ(model.differences(), "");
        EXPECT_EQ(firstDifference(cmd, cmdModel, "cmd"), "");
        EXPECT_EQ(firstDifference(reply1, replyModel, "reply"), "");
        // A one-shot transaction must end with no socket open and no start-up reference held,
        // whatever its result.
        expectBalanced(0);
        count(seen, "IPGetData", result);
    });
}

TEST(ModelSoak, WriteTransaction) {
    soakScripts(0x5eed0002, 15000, [](Rng& rng, Seen& seen) {
        const std::int32_t cmdLen = rng.chance(80) ? rng.between(0, 6) : pickLength(rng, true);
        const std::int32_t dataLen = pickLength(rng, true);
        const char* ipText = pickAddress(rng);
        Plan plan;
        // Only one connection attempt is scripted here, while reads allow two, and five send
        // calls.
        pickAttempts(rng, plan, 1);
        pickSends(rng, plan, 5);
        deviceAcks(rng, plan);

        Guarded cmd = guarded(rng, std::max(withSpare(cmdLen), 2));
        Guarded data = guarded(rng, withSpare(dataLen));
        // Two in ten commands get one of these two values at index 1, again only when cmdLen
        // covers that byte.
        if (rng.chance(20) && cmdLen >= 2) cmd.data()[1] = rng.pick<std::uint8_t>({0xB5, 0xB6});
        Guarded cmdModel = cmd, dataModel = data;

        morlune::test::install(plan);
        Model model(plan);
        const std::int32_t expected =
            model.sendData(cmdLen, cmdModel.data(), dataLen, dataModel.data(), ipText);
        const std::int32_t result = IPSendData(cmdLen, cmd.data(), dataLen, data.data(), ipText);

        EXPECT_EQ(result, expected) << "cmdLen " << cmdLen << ", dataLen " << dataLen;
        EXPECT_EQ(model.differences(), "");
        EXPECT_EQ(firstDifference(cmd, cmdModel, "cmd"), "");
        EXPECT_EQ(firstDifference(data, dataModel, "data"), "");
        expectBalanced(0);
        count(seen, "IPSendData", result);
    });
}

// Lists of every shape: ascending, with repeats and steps down, 0 entries,
// numbers above the cap, and single entries anywhere in the 17-bit range.
Bytes pickList(Rng& rng, std::int32_t count) {
    // A tenth of the lists start at 0 and the rest at 1..40. One stride is chosen for the whole
    // list and bounds each step up.
    Bytes entries;
    std::int32_t n = rng.chance(10) ? 0 : rng.between(1, 40);
    const std::int32_t stride = rng.pick<std::int32_t>({1, 8, 100, 1024, 9000});
    for (std::int32_t i = 0; i < count; ++i) {
        std::int32_t value = n;
        // A single entry may lie anywhere in 0..131071, which is 2^17 - 1. In longer lists, 4
        // entries in 100 jump to a random value instead of following the run.
        if (count == 1) value = rng.between(0, 131071);
        else if (rng.chance(4)) value = rng.between(0, 131071);
        Bytes entry = morlune::kit::listEntries({static_cast<std::uint32_t>(value)});
        // Sets the upper seven bits of the entry's first byte in two entries of ten.
        if (rng.chance(20)) entry[0] |= 0xFE;  // bits the library must ignore
        entries.insert(entries.end(), entry.begin(), entry.end());
        // Usually the next number rises by 1..stride. Five times in a hundred the step may range
        // from -3 upward, which gives repeats and steps down. The run never exceeds 131071.
        n = std::min(131071, n + rng.between(rng.chance(5) ? -3 : 1, stride));
    }
    return entries;
}

TEST(ModelSoak, BlackListDownload) {
    soakScripts(0x5eed0003, 10000, [](Rng& rng, Seen& seen) {
        // Seven in ten device numbers fit a byte; the rest come from the whole int32 range.
        const std::int32_t deviceNo = rng.chance(70) ? rng.between(0, 255) : rng.between(INT32_MIN, INT32_MAX);
        // 5 in 100 counts are -3..0. About 28.5 in 100 are exactly 1 (30% of the remaining 95).
        // The rest are 2..60.
        const std::int32_t entryCount = rng.chance(5) ? rng.between(-3, 0)
                                        : rng.chance(30) ? 1
                                                         : rng.between(2, 60);
        const char* ipText = pickAddress(rng);
        Plan plan;
        pickAttempts(rng, plan, 2);
        pickSends(rng, plan, 20);
        deviceAcks(rng, plan);
        // A count of zero or less gets an empty list, so no entries are generated for it.
        const Bytes list = pickList(rng, std::max(entryCount, 0));
        // Exactly entryCount entries, on the heap, so a read past them is
        // caught under AddressSanitizer.
        const auto entries = std::make_unique<std::uint8_t[]>(list.size() + (list.empty() ? 1 : 0));
        std::copy(list.begin(), list.end(), entries.get());

        morlune::test::install(plan);
        Model model(plan);
        const std::int32_t expected = model.sendBlack(deviceNo, entryCount, entries.get(), ipText);
        const std::int32_t result = IPsendBlack(deviceNo, entryCount, entries.get(), ipText);

        EXPECT_EQ(result, expected) << "deviceNo " << deviceNo << ", entryCount " << entryCount;
        EXPECT_EQ(model.differences(), "");
        EXPECT_TRUE(std::equal(list.begin(), list.end(), entries.get())) << "entries changed";
        expectBalanced(0);
        count(seen, "IPsendBlack", result);
    });
}

// A held connection: connect, a random run of exchanges and presence
// queries on one device stream (what one call leaves unread, the next
// reads), then close.
TEST(ModelSoak, HeldConnection) {
    soakScripts(0x5eed0004, 15000, [](Rng& rng, Seen& seen) {
        const char* ipText = pickAddress(rng);
        // Seven in ten ports are valid, 1..65535; the rest come from anywhere in int32, including
        // 0 and negatives.
        const std::int32_t port = rng.chance(70) ? rng.between(1, 65535) : rng.between(INT32_MIN, INT32_MAX);
        Plan plan;
        pickAttempts(rng, plan, 1);
        pickSends(rng, plan, 12);
        // Four scripts in ten supply tick values; the rest leave the tick list empty.
        if (rng.chance(40)) {
            // Starting 16 below 2^32, up to 30 steps of 0..4 usually pass the 32-bit wrap. Steps
            // of 0 repeat a value.
            std::uint32_t t = rng.chance(50) ? 0xFFFFFFF0u : static_cast<std::uint32_t>(rng.between(0, 1000));
            for (int i = rng.between(1, 30); i > 0; --i) plan.ticks.push_back(t += static_cast<std::uint32_t>(rng.between(0, 4)));
        }
        const int calls = rng.between(1, 5);
        // kind indexes names: 0 IPComm, 1 IPget, 2 IPsend, 3 iPonNet. a is the send length or, for
        // iPonNet, the device number. b is the receive length or IPsend's third argument.
        struct Call {
            int kind;
            std::int32_t a, b;
        };
        std::vector<Call> steps;
        for (int i = 0; i < calls; ++i) {
            const int kind = rng.between(0, 3);
            switch (kind) {
                case 0:
                case 1: {
                    const std::int32_t recvLen = pickLength(rng);
                    steps.push_back({kind, pickLength(rng), recvLen});
                    // Device bytes are scripted for each call in call order on one stream. Asks of
                    // 3000 or more get 3000 bytes, and negative asks get none.
                    deviceSends(rng, plan, rng.bytes(std::clamp(recvLen, 0, 3000)));
                    break;
                }
                case 2:
                    // Fifteen in a hundred of IPsend's third arguments are edge values, the rest
                    // 1..4000. An acknowledgement-like reply follows.
                    steps.push_back({kind, pickLength(rng),
                                    rng.chance(15) ? rng.pick<std::int32_t>({0, -1, -900, -2000, INT32_MIN, INT32_MAX})
                                                   : rng.between(1, 4000)});
                    deviceAcks(rng, plan);
                    break;
                default: {
                    const std::int32_t deviceNo = rng.chance(60) ? rng.between(0, 255) : rng.between(-1000, 1000);
                    steps.push_back({kind, deviceNo, 0});
                    Bytes replies = rng.bytes(14);
                    // Six times in ten, byte 9 of the 14 is set to the low byte of deviceNo.
                    if (rng.chance(60)) replies[9] = static_cast<std::uint8_t>(deviceNo);
                    deviceSends(rng, plan, replies);
                }
            }
        }

        morlune::test::install(plan);
        Model model(plan);
        const std::int32_t expectedSock = model.connectDevice(ipText, port);
        const std::int32_t sock = ipConnectDevice(ipText, port);
        EXPECT_EQ(sock, expectedSock) << "port " << port;
        // Any valid socket counts as 0, so different handle values do not split the tally.
        count(seen, "ipConnectDevice", sock == -1 ? -1 : 0);
        // With no socket, or a disagreement, no held calls can be compared. The model's trace and
        // the balance checks still have to hold.
        if (sock == -1 || sock != expectedSock) {
            EXPECT_EQ(model.differences(), "");
            expectBalanced(0);
            return;
        }
        // A held connection keeps exactly one socket and one start-up reference until it is
        // closed.
        expectBalanced(1);
        static constexpr const char* names[] = {"IPComm", "IPget", "IPsend", "iPonNet"};
        for (const Call& call : steps) {
            const std::int32_t sendLen = call.a;
            // A negative send length gives an empty send buffer; its guards alone are then checked
            // for writes.
            Guarded sendBuf = guarded(rng, sendLen);
            const Bytes sentBefore = sendBuf.whole();
            std::int32_t result = 0, expected = 0;
            // iPonNet gets 7 bytes and IPsend none. The others get the receive length, or nothing
            // when it is negative.
            Guarded into = guarded(rng, call.kind == 3 ? 7 : call.kind == 2 ? 0 : call.b);
            Guarded intoModel = into;
            // The model takes no such argument, so any value here must give the model's result.
            const std::int32_t reserved = rng.between(INT32_MIN, INT32_MAX);
            switch (call.kind) {
                case 0:
                    expected = model.comm(sendLen, sendBuf.data(), call.b, intoModel.data(), sock);
                    result = IPComm(sendLen, sendBuf.data(), call.b, into.data(), reserved, sock);
                    break;
                case 1:
                    expected = model.get(sendLen, sendBuf.data(), call.b, intoModel.data(), sock);
                    result = IPget(sendLen, sendBuf.data(), call.b, into.data(), sock);
                    break;
                case 2:
                    expected = model.send(sendLen, sendBuf.data(), call.b, sock);
                    result = IPsend(sendLen, sendBuf.data(), call.b, reserved, sock);
                    break;
                default:
                    expected = model.onNet(call.a, intoModel.data(), sock);
                    result = iPonNet(call.a, into.data(), sock);
            }
            count(seen, names[call.kind], result);
            EXPECT_EQ(result, expected) << "call kind " << call.kind << " (" << call.a << ", "
                                        << call.b << ")";
            EXPECT_EQ(model.differences(), "");
            EXPECT_EQ(firstDifference(into, intoModel, "host buffer"), "");
            EXPECT_EQ(sendBuf.whole(), sentBefore) << "the host's send buffer was written";
            expectBalanced(1);
            // Stops at the first failing call, so later calls do not pile up follow-on
            // differences.
            if (::testing::Test::HasFailure()) return;
        }
        EXPECT_EQ(ipCloseDevice(sock), model.closeDevice(sock));
        EXPECT_EQ(model.differences(), "");
        expectBalanced(0);
    });
}

TEST(ModelSoak, FixedValueEntriesTouchNothing) {
    soakScripts(0x5eed0005, 500, [](Rng& rng, Seen& seen) {
        // Clears the recorded events, so the check below sees only what these two calls did.
        fake::reset();
        EXPECT_EQ(IPSetIPAddr(rng.between(INT32_MIN, INT32_MAX), rng.between(INT32_MIN, INT32_MAX),
                              rng.between(INT32_MIN, INT32_MAX)),
                  0);
        // Like IPSetIPAddr, IPSearch returns a fixed value for any argument and makes no platform
        // call.
        EXPECT_EQ(IPSearch(rng.between(INT32_MIN, INT32_MAX)), 1);
        EXPECT_TRUE(fake::events.empty());
        count(seen, "IPSetIPAddr, IPSearch", 0);
    });
}

// The model's list blocks against vectors worked out by hand, so that the
// soak compares the library with something known to be right.
TEST(ModelSoak, ReferenceListBlockMatchesKnownBlocks) {
    struct Case {
        std::vector<std::uint32_t> numbers;
        std::string block;
    };
    // The cases are single numbers at 0, around 1024 and 1032, and near the top of the range, then
    // lists with repeats, steps down and an empty block body. The last expected block is one byte
    // shorter than the rest.
    const std::vector<Case> cases = {
        {{0}, "00 00 01 00 00 FF 80"},        {{1}, "00 00 01 00 00 00 01"},
        {{1024}, "00 00 01 00 00 7F 80"},     {{1025}, "00 00 01 00 00 80 01"},
        {{1032}, "00 00 01 00 01 00 80"},     {{130000}, "00 00 01 00 7E 79 80"},
        {{131071}, "00 00 01 00 7F 7F 40"},   {{8, 9}, "00 00 02 00 00 00 80 01"},
        {{1, 3, 5, 7, 9, 16}, "00 00 02 00 00 00 55 81"},
        {{5, 5, 6}, "00 00 01 00 00 00 10"},  {{2, 7, 3}, "00 00 01 00 00 00 42"},
        {{9, 3}, "00 00 01 00 00 00 00"},     {{0, 4}, "00 00 01 00 00 00 00"},
        {{4, 0}, "00 00 00 00 00 00"},
    };
    // Each list is encoded with listEntries and its count given separately. The reference block is
    // compared as hex text.
    for (const Case& c : cases) {
        const Bytes entries = morlune::kit::listEntries(c.numbers);
        EXPECT_EQ(fake::hex(morlune::test::referenceListBlock(entries.data(),
                                                     static_cast<std::int32_t>(c.numbers.size()))),
                  c.block);
    }
}

}  // namespace
