/*
 * Helpers for the device wire format: an 8-bit additive checksum, block and header checks, command
 * header building and decoding, and conversion between bytes and hex text. parseHex splits text at
 * separators and hands each token to readToken, which throws std::invalid_argument naming the
 * token. hex turns bytes back into spaced upper-case pairs that parseHex reads again.
 */
#include "morlune_kit/wire.h"

#include <algorithm>
#include <stdexcept>

#include "morlune_kit/values.h"

namespace morlune::kit {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':'; }

void readToken(std::string_view token, Bytes& bytes) {
    const auto refuse = [token](const char* why) {
        throw std::invalid_argument(quoted(token) + ": " + why);
    };
    std::string_view digits = token;
    // Only one 0x prefix is removed, so "0x0x01" leaves "0x01", which fails on 'x'.
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
    if (digits.empty()) refuse("no hex digits after 0x");
    for (const char c : digits)
        if (hexDigit(c) < 0) refuse("not a hex digit");
    // An odd digit count is refused rather than padded, so "5" or "0x1" never becomes a byte.
    if (digits.size() % 2 != 0) refuse("odd number of hex digits (a byte takes two, as in 05)");
    for (std::size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(hexDigit(digits[i]) * 16 + hexDigit(digits[i + 1])));
}

}  // namespace

std::uint8_t sum8(const std::uint8_t* bytes, std::size_t length) {
    unsigned total = 0;
    for (std::size_t i = 0; i < length; ++i) total += bytes[i];
    // Keeps only the low 8 bits of the sum, e.g. 0xFF + 0x01 gives 0x00.
    return static_cast<std::uint8_t>(total & 0xFFu);
}

Bytes withSum(Bytes bytes) {
    const std::uint8_t sum = sum8(bytes);
    bytes.push_back(sum);
    return bytes;
}

bool soundBlock(const Bytes& block) {
    // The last byte must equal the sum of all before it. A single 0x00 is sound because an empty
    // sum is 0.
    return !block.empty() && sum8(block.data(), block.size() - 1) == block.back();
}

bool isAcknowledgement(const std::uint8_t* two) { return two[0] == ackFirst && two[1] == ackSecond; }

bool isQuickRead(std::uint8_t code) {
    return std::find(std::begin(codeQuickReads), std::end(codeQuickReads), code) != std::end(codeQuickReads);
}

bool isQuietWrite(std::uint8_t code) {
    return std::find(std::begin(codeQuietWrites), std::end(codeQuietWrites), code) != std::end(codeQuietWrites);
}

// Keeps the low 8 bits, so 261 gives 0x05, 256 gives 0x00 and -1 gives 0xFF.
std::uint8_t deviceByte(std::int64_t deviceNo) { return static_cast<std::uint8_t>(deviceNo & 0xFF); }

Bytes commandHeader(std::uint8_t device, std::uint8_t code, std::uint8_t first, std::uint8_t second) {
    return withSum(Bytes{device, code, first, second});
}

Header decodeHeader(const std::uint8_t* bytes) {
    // Reads five bytes, so the caller must supply at least that many. The fifth is checked against
    // the sum of the first four.
    return Header{bytes[0], bytes[1], bytes[2], bytes[3], sum8(bytes, 4) == bytes[4]};
}

Bytes parseHex(std::string_view text) {
    Bytes bytes;
    std::size_t start = 0;
    // i runs one past the end so that the last token is flushed with no trailing separator. Runs
    // of separators give empty spans and are skipped.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !isSeparator(text[i])) continue;
        if (i > start) readToken(text.substr(start, i - start), bytes);
        start = i + 1;
    }
    return bytes;
}

std::string hex(const std::uint8_t* bytes, std::size_t length, std::size_t limit) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    const std::size_t shown = length < limit ? length : limit;
    text.reserve(shown * 3 + 24);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i != 0) text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    // The total length follows the shown bytes only when the limit cut the run.
    if (shown < length) text += " ... (" + std::to_string(length) + " bytes)";
    return text;
}

}  // namespace morlune::kit
