/*
 * Keeps a host buffer as one vector laid out as guard, content, guard. A separate copy of both
 * guards, as made, lets guardsIntact compare them later. before_ and size_ locate the content
 * inside whole_. With 32-byte guards and 4 content bytes, the content takes offsets 32 to 35 and
 * the after guard starts at 36.
 */
#include "morlune_test/guarded.h"

#include <algorithm>

namespace morlune::test {

Guarded::Guarded(std::size_t size, std::uint8_t fill) : Guarded(Bytes(size, fill)) {}

// Both guards default to 32 bytes of 0xEE.
Guarded::Guarded(const Bytes& content) : Guarded(Bytes(guard, guardByte), content, Bytes(guard, guardByte)) {}

Guarded::Guarded(const Bytes& before, const Bytes& content, const Bytes& after)
    : before_(before.size()), size_(content.size()) {
    whole_.reserve(before.size() + content.size() + after.size());
    whole_.insert(whole_.end(), before.begin(), before.end());
    whole_.insert(whole_.end(), content.begin(), content.end());
    whole_.insert(whole_.end(), after.begin(), after.end());
    // Stored before-then-after, so the after guard's copy starts at offset before_ in guards_.
    guards_ = before;
    guards_.insert(guards_.end(), after.begin(), after.end());
}

Bytes Guarded::contents() const {
    const auto first = whole_.begin() + static_cast<std::ptrdiff_t>(before_);
    return Bytes(first, first + static_cast<std::ptrdiff_t>(size_));
}

bool Guarded::guardsIntact() const {
    const auto after = whole_.begin() + static_cast<std::ptrdiff_t>(before_ + size_);
    // Checks each guard region of whole_ against its stored copy. Content bytes are never
    // compared.
    return std::equal(whole_.begin(), whole_.begin() + static_cast<std::ptrdiff_t>(before_), guards_.begin()) &&
           std::equal(after, whole_.end(), guards_.begin() + static_cast<std::ptrdiff_t>(before_));
}

}  // namespace morlune::test
