// Host buffers fenced by guard bytes, so that a test sees any write the
// library makes outside the bytes the host lent it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morlune::test {

using Bytes = std::vector<std::uint8_t>;

class Guarded {
public:
    static constexpr std::size_t guard = 32;
    static constexpr std::uint8_t guardByte = 0xEE;

    // `size` bytes of `fill`, with guards of guardByte on both sides.
    explicit Guarded(std::size_t size, std::uint8_t fill = guardByte);
    // A copy of `content`, with guards of guardByte on both sides.
    explicit Guarded(const Bytes& content);
    // `content` between guards of the caller's choice (random ones, say),
    // each of its own length.
    Guarded(const Bytes& before, const Bytes& content, const Bytes& after);

    std::uint8_t* data() { return whole_.data() + before_; }
    std::uint8_t& operator[](std::size_t i) { return whole_[before_ + i]; }
    std::size_t size() const { return size_; }
    // The host's bytes alone.
    Bytes contents() const;
    // Guards and content, in memory order; guardBefore() bytes come first.
    const Bytes& whole() const { return whole_; }
    std::size_t guardBefore() const { return before_; }
    // Both guards still hold what they were made with.
    bool guardsIntact() const;

private:
    Bytes whole_;
    Bytes guards_;  // the two guards as made, before then after
    std::size_t before_;
    std::size_t size_;
};

}  // namespace morlune::test
