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
#include "morlune_kit/wire.h"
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

// The one checksum outside the library: the device-side kit's.
using morlune::kit::withSum;

using Trace = std::vector<std::string>;
using Values = std::vector<std::int64_t>;

// n copies of v: runs of equal chunk sizes or pauses.
inline Values repeat(std::size_t n, std::int64_t v) { return Values(n, v); }
