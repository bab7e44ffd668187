// The client's pure rules: which black lists can go whole, pacing estimates,
// messages and exit statuses.
#include <gtest/gtest.h>

#include <set>

#include "rules.h"
#include "progress.h"
#include "results.h"

using namespace morlune::cli;

namespace {

morlune::kit::NumberSet setOf(std::initializer_list<std::uint32_t> numbers) {
    morlune::kit::NumberSet set;
    for (std::uint32_t n : numbers) set.add(n, n);
    return set;
}

}  // namespace

// The library's bitmap walk never sets a bit for 0 or above 130000: such
// lists are refused rather than sent short, saying how much would be lost.
TEST(BlackList, RefusesWhatWouldBeLost) {
    const struct {
        std::initializer_list<std::uint32_t> numbers;
        ListProblem problem;
    } cases[] = {
        {{}, ListProblem::none},               // empty: the library answers 6
        {{131071}, ListProblem::none},         // one number: all 17 bits
        {{1, 130000}, ListProblem::none},      // the bitmap's last number
        {{1, 130001}, ListProblem::beyondBitmap},
        {{0}, ListProblem::zero},
        {{0, 4}, ListProblem::zero},
        {{0, 130001}, ListProblem::zero},
    };
    for (const auto& c : cases)
        EXPECT_EQ(blackListProblem(setOf(c.numbers)), c.problem) << ::testing::PrintToString(std::vector(c.numbers));
    const auto set = setOf({5, 130001, 131071});
    EXPECT_EQ(listProblemMessage(ListProblem::beyondBitmap, set),
              "a list of two or more numbers covers 1 to 130000 only; 2 numbers above it (largest 131071) would be "
              "left out");
    EXPECT_EQ(listProblemMessage(ListProblem::beyondBitmap, setOf({1, 130001})),
              "a list of two or more numbers covers 1 to 130000 only; 1 number above it (largest 130001) would be "
              "left out");
}

// A result 1 of a write or a black list: refused at once, timed out after 1 s
// per attempt, or connected and then given up after the fixed pauses.
TEST(ResultOne, TimeAgainstPausesAndConnectWaitsTellsTheCause) {
    const struct {
        std::int64_t elapsed;
        int attempts;
        std::int64_t pacing;
        FailedCall cause;
    } cases[] = {
        {0, 1, 10, FailedCall::notConnected},            // refused
        {9, 2, 10, FailedCall::notConnected},            // refused twice, slowly
        {10, 1, 10, FailedCall::connectedThenFailed},    // closed right after the short write
        {400, 1, 10, FailedCall::connectedThenFailed},   // closed during the 1 s wait
        {1000, 1, 10, FailedCall::cannotTell},           // timed out, or closed at the end of the wait
        {1499, 1, 10, FailedCall::cannotTell},           // a timeout overrun on a loaded machine
        {1500, 1, 10, FailedCall::connectedThenFailed},  // past the connect wait and its slack
        {1020, 1, 1331, FailedCall::notConnected},       // a long write spends 1331 ms before it can fail
        {2010, 2, 10, FailedCall::cannotTell},           // black list: two timed-out attempts
        {2195, 2, 10, FailedCall::cannotTell},           // seen under Wine on a loaded machine
        {2010, 1, 10, FailedCall::connectedThenFailed},  // a write makes only one
        {2050, 2, 21367, FailedCall::notConnected},      // the largest list's pauses are far longer
        {22500, 2, 21367, FailedCall::connectedThenFailed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(causeOfResultOne(c.elapsed, c.attempts, c.pacing), c.cause)
            << c.elapsed << " ms, " << c.attempts << " attempts, " << c.pacing << " ms of pauses";
    // One word and one line per cause, the same for the write and the black list.
    std::set<std::string> words;
    std::set<std::string> messages;
    for (FailedCall cause : {FailedCall::notConnected, FailedCall::connectedThenFailed, FailedCall::cannotTell}) {
        EXPECT_TRUE(words.insert(connectionWord(cause)).second);
        EXPECT_TRUE(messages.insert(causeMessage(cause)).second);
    }
}

TEST(Pacing, BlackListBlockAndEstimate) {
    EXPECT_EQ(blackListBlockLength({5}), 8);
    EXPECT_EQ(blackListBlockLength({1, 104}), 20);
    EXPECT_EQ(blackListBlockLength({1, 105}), 21);
    EXPECT_EQ(blackListBlockLength({1, 130000}), 16257);
    const Estimate largest = blackListEstimate({1, 130000});
    EXPECT_EQ(largest.pacingMs, 21367);  // the largest list: about 22.4 s with its wait
    EXPECT_EQ(largest.waitMs, 1000);
    EXPECT_EQ(blackListEstimate({}).pacingMs, 0);
}

TEST(Pacing, WriteEstimateFollowsTheThresholds) {
    const struct {
        std::int32_t dataLen;
        std::uint8_t code;
        std::int64_t pacing;
        std::int64_t wait;
    } cases[] = {
        {0, 0x20, 0, 0},          {18, 0x20, 10, 1000},   {19, 0x20, 10 + 1000, 4000},
        {20, 0x20, 10 + 321 + 1000, 4000}, {2500, 0xB5, 10 + 1300 + 1300 + 801, 0},
        {18, 0xB6, 10, 0},
    };
    for (const auto& c : cases) {
        const Estimate e = writeEstimate(c.dataLen, c.code);
        EXPECT_EQ(e.pacingMs, c.pacing) << c.dataLen;
        EXPECT_EQ(e.waitMs, c.wait) << c.dataLen;
    }
}

TEST(Progress, LineSaysItIsAnEstimate) {
    const Estimate e{20000, 1000};
    EXPECT_EQ(Progress::line("list", e, 10000),
              "list [############............] 10.0 s of about 20.0 s (estimated)");
    EXPECT_EQ(Progress::line("list", e, 25000),
              "list [########################] 25.0 s of about 20.0 s, waiting up to 1.0 s for the answer (estimated)");
}

TEST(Results, EveryCodeHasItsOwnMessage) {
    const struct {
        Operation operation;
        std::vector<std::int32_t> codes;
    } cases[] = {
        {Operation::read, {0, 1, 2, 3, 4}},   {Operation::write, {0, 1, 2, 3, 4}},
        {Operation::blackList, {0, 1, 2, 6}}, {Operation::comm, {0, -1, -2}},
        {Operation::get, {0, -1, -2}},        {Operation::send, {0, -1, 1}},
        {Operation::presence, {0, -1, 3}},
    };
    for (const auto& c : cases) {
        std::set<std::string> seen;
        for (std::int32_t code : c.codes) {
            const std::string message = resultMessage(c.operation, code);
            EXPECT_EQ(message.find("unknown"), std::string::npos) << code;
            EXPECT_TRUE(seen.insert(message).second) << message;
        }
        EXPECT_EQ(resultMessage(c.operation, 5), "unknown result 5");
    }
}

TEST(Results, ExitStatusIsTheResultModulo256) {
    EXPECT_EQ(exitStatusOf(0), 0);
    EXPECT_EQ(exitStatusOf(6), 6);
    EXPECT_EQ(exitStatusOf(-1), 255);
    EXPECT_EQ(exitStatusOf(-2), 254);
}
