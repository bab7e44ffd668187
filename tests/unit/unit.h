// What the unit tests share: a fixture that starts each test from an empty
// script, and helpers to build bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "morlune_test/guarded.h"

using fake::Bytes;
using fake::hex;

class FakeTest : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
};

using morlune::test::Guarded;

// a and then b.
// (Element by element: GCC 12 sees phantom overflows in the bulk copies.)
template <typename T>
std::vector<T> cat(const std::vector<T>& a, const std::vector<T>& b) {
    std::vector<T> out;
    out.reserve(a.size() + b.size());
    for (const T& x : a) out.push_back(x);
    for (const T& x : b) out.push_back(x);
    return out;
}

inline Bytes counting(std::size_t n, std::uint8_t first = 1) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

inline std::uint8_t sum8(const Bytes& bytes) {
    unsigned s = 0;
    for (const std::uint8_t b : bytes) s += b;
    return static_cast<std::uint8_t>(s);
}

// bytes followed by their checksum
inline Bytes framed(Bytes bytes) {
    const std::uint8_t s = sum8(bytes);
    bytes.push_back(s);
    return bytes;
}

using Trace = std::vector<std::string>;
using Values = std::vector<std::int64_t>;
