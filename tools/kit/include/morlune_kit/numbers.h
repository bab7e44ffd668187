// Lists of numbers as people write them, for black lists: numbers and
// inclusive ranges ("100-200") separated by white space or commas, '#' to the
// end of the line a comment. They are read into a set of the 131072 numbers
// a list entry holds, in fixed memory however wide the ranges and however
// long the text, counting repeats as they come.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "morlune_kit/lists.h"

namespace morlune::kit {

class NumberSet {
public:
    static constexpr std::uint32_t capacity = largestEntryNumber + 1;

    // Adds first..last (first <= last < capacity); returns how many of them
    // were in already.
    std::uint32_t add(std::uint32_t first, std::uint32_t last);
    bool contains(std::uint32_t n) const { return (words_[n / 64] >> (n % 64)) & 1u; }
    // Distinct numbers from `first` on.
    std::uint32_t countFrom(std::uint32_t first = 0) const;
    bool empty() const { return countFrom() == 0; }
    std::uint32_t smallest() const;  // of a set that is not empty
    std::uint32_t largest() const;   // likewise
    std::vector<std::uint32_t> ascending() const;

private:
    std::array<std::uint64_t, capacity / 64> words_{};
};

// Reads list text piece by piece into a set: the text may be cut anywhere,
// inside a token or a line end too. The first token that is not a number
// from 0 to 131071 or a rising range of them stops the reading.
class NumberReader {
public:
    explicit NumberReader(NumberSet& set) : set_(set) {}

    // False once a token has been refused; nothing more is read then.
    bool read(std::string_view piece);
    // The end of the text, which need not end with a line end.
    bool finish();

    // Why the reading stopped ("not a number or range: 'x'"), and the line of
    // the refused token, counted from 1.
    const std::string& problem() const { return problem_; }
    std::uint64_t problemLine() const { return problemLine_; }
    // Numbers named so far, repeats included, and the repeats among them.
    std::uint64_t given() const { return given_; }
    std::uint64_t repeats() const { return repeats_; }
    // The smallest and the largest number read so far, and the line on which
    // each was first named (0 before any).
    std::uint32_t smallest() const { return smallest_; }
    std::uint32_t largest() const { return largest_; }
    std::uint64_t smallestLine() const { return smallestLine_; }
    std::uint64_t largestLine() const { return largestLine_; }

private:
    bool endToken();

    NumberSet& set_;
    // The longest token worth keeping whole ("131071-131071"); a longer one
    // is refused, and kept in part for the message.
    static constexpr std::size_t tokenRoom = 24;
    std::string token_;
    std::size_t tokenLength_ = 0;
    std::uint64_t tokenLine_ = 1;
    std::uint64_t line_ = 1;
    bool comment_ = false;
    std::string problem_;
    std::uint64_t problemLine_ = 0;
    std::uint64_t given_ = 0;
    std::uint64_t repeats_ = 0;
    bool any_ = false;
    std::uint32_t smallest_ = 0;
    std::uint32_t largest_ = 0;
    std::uint64_t smallestLine_ = 0;
    std::uint64_t largestLine_ = 0;
};

}  // namespace morlune::kit
