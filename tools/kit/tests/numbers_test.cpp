// Lists of numbers read into the fixed set: ranges of any width, repeats
// counted as they come, text cut anywhere, and a line in every refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morlune_kit/numbers.h"

using namespace morlune::kit;

namespace {

struct Read {
    bool ok = false;
    std::string problem;
    std::uint64_t line = 0;
    std::vector<std::uint32_t> numbers;
    std::uint64_t given = 0;
    std::uint64_t repeats = 0;
};

// Reads the text in pieces of `piece` characters, to show that a token or a
// line end cut in two reads the same.
Read readText(const std::string& text, std::size_t piece = std::string::npos) {
    NumberSet set;
    NumberReader reader(set);
    bool ok = true;
    for (std::size_t at = 0; ok && at < text.size(); at += piece) ok = reader.read(std::string_view(text).substr(at, piece));
    ok = ok && reader.finish();
    return {ok, reader.problem(), reader.problemLine(), set.ascending(), reader.given(), reader.repeats()};
}

}  // namespace

TEST(NumberSet, AddsRangesAndCountsWhatWasInAlready) {
    NumberSet set;
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(set.add(5, 5), 0u);
    EXPECT_EQ(set.add(1, 10), 1u);          // 5 was in
    EXPECT_EQ(set.add(60, 130), 0u);        // across words
    EXPECT_EQ(set.add(0, 131071), 81u);     // everything: 10 + 71 were in
    EXPECT_EQ(set.countFrom(), 131072u);
    EXPECT_EQ(set.countFrom(130001), 1071u);
    EXPECT_EQ(set.countFrom(131071), 1u);
    EXPECT_EQ(set.countFrom(131072), 0u);
    EXPECT_EQ(set.smallest(), 0u);
    EXPECT_EQ(set.largest(), 131071u);

    NumberSet edges;
    edges.add(63, 64);
    edges.add(131071, 131071);
    EXPECT_EQ(edges.ascending(), (std::vector<std::uint32_t>{63, 64, 131071}));
    EXPECT_TRUE(edges.contains(64) && !edges.contains(65));
    EXPECT_EQ(edges.smallest(), 63u);
}

TEST(NumberReader, ReadsNumbersRangesAndCommentsInAnyPieces) {
    const std::string text = "5, 7-9 # seven to nine\n# a whole line\r\n131071\t0\n9#x\n8";
    for (std::size_t piece : {std::string::npos, std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
        const Read read = readText(text, piece);
        ASSERT_TRUE(read.ok) << piece << ": " << read.problem;
        EXPECT_EQ(read.numbers, (std::vector<std::uint32_t>{0, 5, 7, 8, 9, 131071})) << piece;
        EXPECT_EQ(read.given, 8u) << piece;
        EXPECT_EQ(read.repeats, 2u) << piece;  // 9 and 8 again
    }
    EXPECT_TRUE(readText("").ok);
    EXPECT_TRUE(readText("# only a comment").ok);
    EXPECT_EQ(readText("100-100").numbers, std::vector<std::uint32_t>{100});
}

// Every refusal names the token and its line, the last line too when the
// text ends without a line end.
TEST(NumberReader, RefusesWithTheLine) {
    const struct {
        const char* text;
        std::uint64_t line;
        const char* problem;
    } cases[] = {
        {"12a", 1, "not a number or range: '12a'"},
        {"1\n2\n9-3", 3, "range runs downwards: '9-3'"},
        {"1\n\n131072\n", 3, "beyond 131071, the largest number a list entry holds: '131072'"},
        {"1-131072", 1, "beyond 131071, the largest number a list entry holds: '1-131072'"},
        {"99999999999", 1, "beyond 131071, the largest number a list entry holds: '99999999999'"},
        {"# x\n-5", 2, "not a number or range: '-5'"},
        {"1--2", 1, "not a number or range: '1--2'"},
        {"5-", 1, "not a number or range: '5-'"},
        {"1\n2\n3 x", 3, "not a number or range: 'x'"},
        {"1\r\n2\r\n0x10\r\n", 3, "not a number or range: '0x10'"},
        {"\n\n\n\x01", 4, "not a number or range: '\\x01'"},
        {"7 1234567890123456789012345678901234567890", 1,
         "not a number or range: '123456789012345678901234'..."},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::string::npos, std::size_t{1}}) {
            const Read read = readText(c.text, piece);
            EXPECT_FALSE(read.ok) << c.text;
            EXPECT_EQ(read.problem, c.problem) << c.text;
            EXPECT_EQ(read.line, c.line) << c.text;
        }
    }
}

TEST(NumberReader, StopsAtTheFirstRefusalAndKeepsTheLinesOfTheExtremes) {
    NumberSet set;
    NumberReader reader(set);
    EXPECT_TRUE(reader.read("20\n3-4 90\n1000\n"));
    EXPECT_EQ(reader.smallest(), 3u);
    EXPECT_EQ(reader.smallestLine(), 2u);
    EXPECT_EQ(reader.largest(), 1000u);
    EXPECT_EQ(reader.largestLine(), 3u);
    EXPECT_FALSE(reader.read("bad\n5\n"));
    EXPECT_FALSE(reader.read("6"));
    EXPECT_FALSE(reader.finish());
    EXPECT_FALSE(set.contains(5));
    EXPECT_EQ(reader.problemLine(), 4u);
}

// A thousand lines of the widest range stay a fixed set: nothing is expanded.
TEST(NumberReader, WideRangesRepeatedAreCountedNotExpanded) {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "1-131071\n";
    const Read read = readText(text, 4096);
    ASSERT_TRUE(read.ok) << read.problem;
    EXPECT_EQ(read.numbers.size(), 131071u);
    EXPECT_EQ(read.given, 131071000u);
    EXPECT_EQ(read.repeats, 131071000u - 131071u);
}
