/*
 * Strict readers of typed values from text: dotted IPv4 addresses, address ranges, and bounded
 * decimal integers narrowed to port, device, length and int32 types. Each returns a Reading that
 * holds either a value or a problem text. readAddressRange builds on readAddress, and every
 * integer reader goes through readInteger and narrowed. quoted shows the offending text inside
 * problems.
 */
#include "morlune_kit/values.h"

#include <charconv>

namespace morlune::kit {

namespace {

// Only ASCII digits pass. Multibyte digits such as the Arabic-Indic one in the tests fail at their
// first byte.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

template <typename T>
Reading<T> narrowed(const Reading<std::int64_t>& wide) {
    if (!wide.value) return {std::nullopt, wide.problem};
    return {static_cast<T>(*wide.value), {}};
}

}  // namespace

Reading<std::uint32_t> readAddress(std::string_view text) {
    if (text.empty()) return {std::nullopt, "empty"};
    std::uint32_t address = 0;
    std::size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        std::size_t end = start;
        while (end < text.size() && isDigit(text[end])) ++end;
        const std::string_view digits = text.substr(start, end - start);
        // A part is refused if it has no digits or is followed by anything but a dot. A space or
        // tab gets its own message, since inet_addr would stop there.
        if (digits.empty() || (end < text.size() && text[end] != '.')) {
            if (end < text.size() && (text[end] == ' ' || text[end] == '\t'))
                return {std::nullopt, "holds a space (inet_addr would stop there and ignore the rest)"};
            return {std::nullopt, "not four decimal numbers separated by dots"};
        }
        if (digits.size() > 1 && digits[0] == '0')
            return {std::nullopt, "the number " + quoted(digits) + " has a leading zero (inet_addr reads it as octal)"};
        std::uint32_t number = 0;
        // Accumulation stops once the value passes 255, so a part like 99999999999 cannot overflow
        // before the check below.
        for (const char c : digits) number = number > 255 ? number : number * 10 + static_cast<std::uint32_t>(c - '0');
        if (number > 255) return {std::nullopt, "the number " + quoted(digits) + " is above 255"};
        address = address << 8 | number;
        const bool last = part == 3;
        // Parts one to three must be followed by more text, and the fourth must end it. "1.2.3.4."
        // passes the dot check but fails here as more than four.
        if (last != (end == text.size()))
            return {std::nullopt, last ? "more than four numbers"
                                       : "fewer than four numbers (inet_addr would read it as another address)"};
        start = end + 1;
    }
    if (address == 0xFFFFFFFFu)
        return {std::nullopt, "the broadcast address: inet_addr gives the value it gives for unreadable text"};
    return {address, {}};
}

std::string dottedAddress(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
           std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
}

Reading<AddressRange> readAddressRange(std::string_view text, std::uint32_t most) {
    const std::size_t dash = text.find('-');
    const auto first = readAddress(text.substr(0, dash));
    // Without a dash, the problem carries no "first address" prefix, since the text is a single
    // address.
    if (!first.value) return {std::nullopt, (dash == std::string_view::npos ? "" : "first address: ") + first.problem};
    if (dash == std::string_view::npos) return {AddressRange{*first.value, 1}, {}};
    const auto last = readAddress(text.substr(dash + 1));
    if (!last.value) return {std::nullopt, "last address: " + last.problem};
    if (*last.value < *first.value)
        return {std::nullopt, "runs downwards: " + dottedAddress(*last.value) + " comes before " +
                                  dottedAddress(*first.value)};
    // The count is widened to 64 bits so that adding one after the subtraction cannot wrap.
    const std::uint64_t count = std::uint64_t{*last.value} - *first.value + 1;
    if (count > most)
        return {std::nullopt, "holds " + std::to_string(count) + " addresses, more than the limit of " +
                                  std::to_string(most)};
    return {AddressRange{*first.value, static_cast<std::uint32_t>(count)}, {}};
}

Reading<std::int64_t> readInteger(std::string_view text, std::int64_t least, std::int64_t most) {
    // A minus sign is read even where no negative value is taken, so that "-1"
    // is refused as out of range rather than as unreadable.
    const std::string_view digits = !text.empty() && text[0] == '-' ? text.substr(1) : text;
    bool plain = !digits.empty();
    for (const char c : digits) plain = plain && isDigit(c);
    if (!plain) return {std::nullopt, "not a whole decimal number"};
    std::int64_t value = 0;
    // from_chars parses the whole text, sign included. A digit run too long for int64 sets an
    // error and is reported as out of range, like a value outside least..most.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < least || value > most)
        return {std::nullopt, "out of range"};
    return {value, {}};
}

std::string rangeText(std::int64_t least, std::int64_t most) {
    return "from " + std::to_string(least) + " to " + std::to_string(most);
}

Reading<std::uint16_t> readPort(std::string_view text) { return narrowed<std::uint16_t>(readInteger(text, 1, 65535)); }

Reading<std::uint16_t> readListenPort(std::string_view text) {
    return narrowed<std::uint16_t>(readInteger(text, 0, 65535));
}

Reading<std::uint8_t> readDeviceNumber(std::string_view text) {
    return narrowed<std::uint8_t>(readInteger(text, 0, 255));
}

Reading<std::int32_t> readLength(std::string_view text, std::int32_t most) {
    return narrowed<std::int32_t>(readInteger(text, 0, most));
}

Reading<std::int32_t> readInt32(std::string_view text) {
    return narrowed<std::int32_t>(
        readInteger(text, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Non-printable bytes are shown as \xHH so that any input can go into a one-line message.
std::string quoted(std::string_view text, std::size_t limit) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out(1, '\'');
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        }
    }
    out += '\'';
    if (text.size() > limit) out += "... (" + std::to_string(text.size()) + " characters)";
    return out;
}

}  // namespace morlune::kit
