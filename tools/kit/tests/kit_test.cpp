// The device-side kit against the wire rules written out by hand: the
// checksum, hex text, command headers, list entries and blocks, pacing and
// waits. The library's own code is never consulted here.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "morlune_kit/lists.h"
#include "morlune_kit/pacing.h"
#include "morlune_kit/wire.h"

using namespace morlune::kit;

TEST(Checksum, SumsModulo256AndChecksBlocks) {
    EXPECT_EQ(sum8(Bytes{0x05, 0xA0, 0x00, 0x00}), 0xA5);
    EXPECT_EQ(sum8(Bytes{0xFF, 0x01}), 0x00);
    EXPECT_EQ(sum8(Bytes{}), 0x00);
    EXPECT_EQ(withSum({0x01, 0x10, 0x00, 0x00}), (Bytes{0x01, 0x10, 0x00, 0x00, 0x11}));
    EXPECT_TRUE(soundBlock({0x01, 0x10, 0x11}));
    EXPECT_TRUE(soundBlock({0x00}));
    EXPECT_FALSE(soundBlock({0x01, 0x10, 0x12}));
    EXPECT_FALSE(soundBlock({}));
}

TEST(Hex, ReadsEveryAcceptedSpelling) {
    const struct {
        const char* text;
        Bytes bytes;
    } cases[] = {
        {"01 A0 00 00", {0x01, 0xA0, 0x00, 0x00}},
        {"01a00000", {0x01, 0xA0, 0x00, 0x00}},
        {"01:a0:00:00", {0x01, 0xA0, 0x00, 0x00}},
        {"0x01,0xA0", {0x01, 0xA0}},
        {"0X01 0xa0", {0x01, 0xA0}},
        {" \t05 0f\r\n", {0x05, 0x0F}},
        {"", {}},
        {" , ", {}},
        {"0xFFFE", {0xFF, 0xFE}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseHex(c.text), c.bytes) << c.text;
}

// A byte always takes two digits: a lone digit is refused rather than read as
// a byte, so that a dropped digit ("01 2 03" for "01 20 03") cannot slip
// through as a different command. The message names the token.
TEST(Hex, RefusesNamingTheToken) {
    const struct {
        const char* text;
        const char* token;
    } cases[] = {
        {"0G", "'0G'"},      {"123", "'123'"},   {"01 2x", "'2x'"},  {"0x", "'0x'"},
        {"-1", "'-1'"},      {"01-02", "'01-02'"}, {"1 2 3", "'1'"}, {" 5 f", "'5'"},
        {"0x1", "'0x1'"},    {"01 0x0x01", "'0x0x01'"},
    };
    for (const auto& c : cases) {
        try {
            parseHex(c.text);
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const std::invalid_argument& refused) {
            EXPECT_NE(std::string(refused.what()).find(c.token), std::string::npos)
                << c.text << ": " << refused.what();
        }
    }
}

TEST(Hex, WritesUpperCaseAndCutsLongRuns) {
    EXPECT_EQ(hex(Bytes{0x01, 0xA0, 0x0F}), "01 A0 0F");
    EXPECT_EQ(hex(Bytes{}), "");
    EXPECT_EQ(hex(Bytes{1, 2, 3, 4}, 2), "01 02 ... (4 bytes)");
    const Bytes all = [] {
        Bytes b;
        for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
        return b;
    }();
    EXPECT_EQ(parseHex(hex(all)), all);
}

TEST(Headers, BuildAndDecode) {
    EXPECT_EQ(deviceByte(261), 0x05);
    EXPECT_EQ(deviceByte(-1), 0xFF);
    const struct {
        Bytes built;
        Bytes wire;
    } cases[] = {
        {blackListHeader(deviceByte(1)), {0x01, 0xA5, 0x00, 0x00, 0xA6}},
        {blackListHeader(deviceByte(91)), {0x5B, 0xA5, 0x00, 0x00, 0x00}},
        {blackListHeader(deviceByte(256)), {0x00, 0xA5, 0x00, 0x00, 0xA5}},
        {blackListHeader(deviceByte(-1)), {0xFF, 0xA5, 0x00, 0x00, 0xA4}},
        {presenceHeader(5), {0x05, 0xA0, 0x00, 0x00, 0xA5}},
        {presenceSecondHeader(0x4D, 0x05), {0x00, 0xB4, 0x4D, 0x05, 0x06}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.built, c.wire) << hex(c.wire);

    const Header header = decodeHeader(Bytes{0x07, 0x10, 0x01, 0x02, 0x1A}.data());
    EXPECT_EQ(header.device, 0x07);
    EXPECT_EQ(header.code, 0x10);
    EXPECT_EQ(header.first, 0x01);
    EXPECT_EQ(header.second, 0x02);
    EXPECT_TRUE(header.sound);
    EXPECT_FALSE(decodeHeader(Bytes{0x07, 0x10, 0x01, 0x02, 0x1B}.data()).sound);
    EXPECT_TRUE(isAcknowledgement(acknowledgement().data()));
    EXPECT_FALSE(isAcknowledgement(Bytes{0x4F, 0x02}.data()));
}

TEST(Lists, EntriesCarrySeventeenBitsHighByteFirst) {
    EXPECT_EQ(listEntries({0x11234, 1, 0xFFFF}), (Bytes{0x01, 0x12, 0x34, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF}));
    EXPECT_EQ(listEntries({}), Bytes{});
}

// One number: its byte index split into page and offset, with the first seven
// numbers of every later page named from the page before at offset 128.
TEST(Lists, SingleEntryBlocks) {
    const struct {
        std::uint32_t number;
        std::uint8_t page;
        std::uint8_t offset;
        std::uint8_t mask;
    } cases[] = {
        {1, 0, 0, 0x01},      {7, 0, 0, 0x40},       {8, 0, 0, 0x80},       {9, 0, 1, 0x01},
        {1024, 0, 127, 0x80}, {1025, 0, 128, 0x01},  {1031, 0, 128, 0x40},  {1032, 1, 0, 0x80},
        {1033, 1, 1, 0x01},   {2049, 1, 128, 0x01},  {131071, 127, 127, 0x40}, {0, 0, 255, 0x80},
    };
    for (const auto& c : cases) {
        const Bytes block = listBlock({c.number});
        EXPECT_EQ(block, withSum({0x00, 0x00, 0x01, 0x00, c.page, c.offset, c.mask})) << c.number;
        const ListBlock decoded = decodeListBlock(block);
        EXPECT_TRUE(decoded.sound && decoded.singleEntry) << c.number;
        if (c.number > 0) {
            EXPECT_EQ(decoded.numbers, std::vector<std::uint32_t>{c.number}) << c.number;
        }
    }
}

// Two or more numbers: a bitmap up to the last one (capped at 130000); the
// marking ends at the first number that does not rise or does not fit.
TEST(Lists, BitmapBlocks) {
    const struct {
        std::vector<std::uint32_t> numbers;
        std::size_t dataLength;
        std::vector<std::uint32_t> marked;
    } cases[] = {
        {{1, 2}, 1, {1, 2}},
        {{3, 9, 16}, 2, {3, 9, 16}},
        {{5, 5, 6}, 1, {5}},            // a repeat ends the marking
        {{10, 4, 16}, 2, {10}},         // so does a step down
        {{0, 4}, 1, {}},                // and a first number of 0
        {{4, 0}, 0, {}},                // the last number sets the length
        {{20, 3}, 1, {}},               // a number beyond the bitmap
        {{1, 130000}, 16250, {1, 130000}},
        {{1, 130005}, 16250, {1}},      // the cap: 130005 has no bit
    };
    for (const auto& c : cases) {
        const Bytes block = listBlock(c.numbers);
        ASSERT_EQ(block.size(), listPrefixLength + c.dataLength + 1) << ::testing::PrintToString(c.numbers);
        EXPECT_EQ(Bytes(block.begin(), block.begin() + 6),
                  (Bytes{0, 0, static_cast<std::uint8_t>(c.dataLength & 0xFF),
                         static_cast<std::uint8_t>(c.dataLength >> 8), 0, 0}));
        const ListBlock decoded = decodeListBlock(block);
        EXPECT_TRUE(decoded.sound);
        EXPECT_EQ(decoded.dataLength, c.dataLength);
        EXPECT_EQ(decoded.numbers, c.marked) << ::testing::PrintToString(c.numbers);
    }
    EXPECT_EQ(listBlock({}), withSum({0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(listBlock({3, 4}), withSum({0, 0, 1, 0, 0, 0, 0x0C}));
}

TEST(Lists, DecodingFlagsBadOrShortBlocks) {
    Bytes spoiled = listBlock({3, 9});
    spoiled.back() = static_cast<std::uint8_t>(spoiled.back() + 1);
    EXPECT_FALSE(decodeListBlock(spoiled).sound);
    Bytes cut = listBlock({3, 9});
    cut.erase(cut.end() - 2);  // a data byte missing: the length no longer matches
    cut.back() = sum8(cut.data(), cut.size() - 1);
    EXPECT_FALSE(decodeListBlock(cut).sound);
    EXPECT_FALSE(decodeListBlock(Bytes{0, 0, 1}).sound);
    EXPECT_EQ(listDataLength(Bytes{0, 0, 0x7A, 0x3F}.data()), 16250u);
}

TEST(Pacing, ChunksAndPauses) {
    const struct {
        std::size_t block;
        std::vector<Chunk> chunks;
    } cases[] = {
        {7, {{7, 0}}},
        {20, {{20, 0}}},
        {21, {{21, 321}}},
        {1000, {{1000, 1300}}},
        {1001, {{1000, 1300}, {1, 301}}},
        {2501, {{1000, 1300}, {1000, 1300}, {501, 801}}},
    };
    for (const auto& c : cases) EXPECT_EQ(pacedChunks(c.block), c.chunks) << c.block;
    const auto largest = pacedChunks(16257);
    ASSERT_EQ(largest.size(), 17u);
    EXPECT_EQ(largest.back(), (Chunk{257, 557}));
}

TEST(Pacing, TotalPauseOfABlock) {
    const struct {
        std::size_t block;
        std::uint64_t ms;
    } cases[] = {
        {8, 10}, {20, 10}, {21, 10 + 321}, {1000, 10 + 1300}, {1001, 10 + 1300 + 301},
        {2501, 10 + 1300 + 1300 + 801}, {16257, 21367},
    };
    for (const auto& c : cases) EXPECT_EQ(pacedSendMs(c.block), c.ms) << c.block;
}

TEST(Waits, AsTheHostCountsThem) {
    const struct {
        std::uint8_t code;
        std::size_t replyLength;
        std::uint32_t seconds;
    } reads[] = {{0xA1, 5000, 1}, {0xC1, 0, 1}, {0xD1, 10, 1}, {0x10, 0, 3},
                 {0x10, 1799, 3}, {0x10, 1800, 4}, {0x10, 9000, 12}};
    for (const auto& c : reads) EXPECT_EQ(readWaitSeconds(c.code, c.replyLength), c.seconds) << c.replyLength;

    EXPECT_EQ(writeAckPauseMs(19), 0u);
    EXPECT_EQ(writeAckWaitSeconds(19), 1u);
    EXPECT_EQ(writeAckPauseMs(20), 1000u);
    EXPECT_EQ(writeAckWaitSeconds(20), 4u);
    EXPECT_TRUE(isQuietWrite(0xB5) && isQuietWrite(0xB6) && !isQuietWrite(0xB4));
    EXPECT_EQ(heldSendWaitSeconds(899), 2u);
    EXPECT_EQ(heldSendWaitSeconds(900), 3u);
}
