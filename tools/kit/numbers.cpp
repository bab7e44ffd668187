/*
 * Keeps a set of the numbers 0 to 131071 as one bit each in a fixed array of 64-bit words, and
 * fills it from list text that arrives in pieces. read splits the characters into tokens at
 * separators, counting lines, skipping comments and keeping at most tokenRoom characters of each
 * token. endToken parses each finished token as a number or a range, adds it to the set, and
 * updates the counts and the extremes. finish must follow the last piece so that a final token
 * without a line end is read. After a refusal, problem_ is set and every later read or finish
 * returns false.
 */
#include "morlune_kit/numbers.h"

#include <bit>
#include <charconv>
#include <optional>

#include "morlune_kit/values.h"

namespace morlune::kit {

namespace {

// Bits lo..hi (0 <= lo <= hi <= 63) of a word.
std::uint64_t bitsBetween(std::uint32_t lo, std::uint32_t hi) {
    // hi == 63 is handled on its own because shifting a 64-bit 1 by 64 is undefined. For example,
    // lo = 2 and hi = 4 give 0x1C.
    const std::uint64_t upTo = hi == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (hi + 1)) - 1;
    return upTo & ~((std::uint64_t{1} << lo) - 1);
}

enum class Decimal { number, unreadable, beyond };

// Plain decimal digits, nothing else; beyond the largest entry number when
// larger (however many digits).
Decimal decimal(std::string_view text, std::uint32_t& value) {
    if (text.empty()) return Decimal::unreadable;
    for (const char c : text)
        if (c < '0' || c > '9') return Decimal::unreadable;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The text is digits only, so from_chars can fail only by overflowing uint32; too many digits
    // therefore counts as beyond, not unreadable.
    if (error != std::errc{} || end != text.data() + text.size() || value > largestEntryNumber) return Decimal::beyond;
    return Decimal::number;
}

}  // namespace

std::uint32_t NumberSet::add(std::uint32_t first, std::uint32_t last) {
    std::uint32_t already = 0;
    // For example, first = 60 and last = 130 touch words 0 to 2: bits 60 to 63, then the whole
    // word, then bits 0 to 2.
    for (std::uint32_t word = first / 64; word <= last / 64; ++word) {
        const std::uint64_t mask = bitsBetween(word == first / 64 ? first % 64 : 0, word == last / 64 ? last % 64 : 63);
        // Counting before the OR yields how many numbers of the range were already present, which
        // the reader adds up as repeats.
        already += static_cast<std::uint32_t>(std::popcount(words_[word] & mask));
        words_[word] |= mask;
    }
    return already;
}

std::uint32_t NumberSet::countFrom(std::uint32_t first) const {
    if (first >= capacity) return 0;
    // The first word is masked from first % 64 upwards; every later word counts whole.
    std::uint32_t count = static_cast<std::uint32_t>(std::popcount(words_[first / 64] & bitsBetween(first % 64, 63)));
    for (std::size_t word = first / 64 + 1; word < words_.size(); ++word)
        count += static_cast<std::uint32_t>(std::popcount(words_[word]));
    return count;
}

std::uint32_t NumberSet::smallest() const {
    for (std::size_t word = 0; word < words_.size(); ++word)
        if (words_[word] != 0) return static_cast<std::uint32_t>(word * 64 + std::countr_zero(words_[word]));
    // An empty set returns 0, the same as a set holding 0, so callers check empty() first.
    return 0;
}

std::uint32_t NumberSet::largest() const {
    // word-- > 0 visits size-1 down to 0 without the unsigned index wrapping.
    for (std::size_t word = words_.size(); word-- > 0;)
        if (words_[word] != 0) return static_cast<std::uint32_t>(word * 64 + 63 - std::countl_zero(words_[word]));
    return 0;
}

std::vector<std::uint32_t> NumberSet::ascending() const {
    std::vector<std::uint32_t> numbers;
    numbers.reserve(countFrom());
    for (std::size_t word = 0; word < words_.size(); ++word)
        for (std::uint64_t bits = words_[word]; bits != 0; bits &= bits - 1)
            numbers.push_back(static_cast<std::uint32_t>(word * 64 + std::countr_zero(bits)));
    return numbers;
}

bool NumberReader::read(std::string_view piece) {
    if (!problem_.empty()) return false;
    for (const char c : piece) {
        const bool lineEnd = c == '\n';
        // Inside a comment, only a line end counts; it ends both the token and the comment, since
        // comment_ is then set to false.
        if (comment_ && !lineEnd) continue;
        if (lineEnd || c == '#' || c == ' ' || c == '\t' || c == '\r' || c == ',') {
            if (!endToken()) return false;
            // '#' ends the current token too, so "12#note" still adds 12.
            comment_ = c == '#';
            if (lineEnd) ++line_;
            continue;
        }
        // The line is taken at the token's first character, so a token split across pieces or
        // lines reports where it began.
        if (tokenLength_ == 0) tokenLine_ = line_;
        // Characters past tokenRoom are counted but not kept; tokenLength_ > token_.size() then
        // marks the token as cut.
        if (token_.size() < tokenRoom) token_ += c;
        ++tokenLength_;
    }
    return true;
}

// A reading already refused stays refused; otherwise only the pending token is left to close.
bool NumberReader::finish() { return problem_.empty() && endToken(); }

bool NumberReader::endToken() {
    if (tokenLength_ == 0) return true;
    const auto refuse = [this](const char* why) {
        problem_ = std::string(why) + ": " + quoted(token_) + (tokenLength_ > token_.size() ? "..." : "");
        problemLine_ = tokenLine_;
        return false;
    };
    const std::string_view token(token_);
    // The search for a dash starts at index 1, so a leading '-' is not taken as a range; "-5" goes
    // whole to decimal and is refused as unreadable.
    const std::size_t dash = token.find('-', 1);
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    const Decimal a = decimal(token.substr(0, dash), first);
    // Without a dash, b copies a, so a single number passes the same checks as a range of one.
    const Decimal b = dash == std::string_view::npos ? a : decimal(token.substr(dash + 1), last);
    if (dash == std::string_view::npos) last = first;
    // A cut token is refused as unreadable even when its kept part is all digits.
    if (tokenLength_ > token_.size() || a == Decimal::unreadable || b == Decimal::unreadable)
        return refuse("not a number or range");
    if (a == Decimal::beyond || b == Decimal::beyond)
        return refuse("beyond 131071, the largest number a list entry holds");
    if (last < first) return refuse("range runs downwards");

    // given_ counts each number named, so "5-9" adds 5 even when some were already in the set.
    given_ += last - first + 1;
    repeats_ += set_.add(first, last);
    if (!any_ || first < smallest_) {
        smallest_ = first;
        smallestLine_ = tokenLine_;
    }
    if (!any_ || last > largest_) {
        largest_ = last;
        largestLine_ = tokenLine_;
    }
    any_ = true;
    // The token is cleared only on success; a refused token stays so the message can quote it.
    token_.clear();
    tokenLength_ = 0;
    return true;
}

}  // namespace morlune::kit
