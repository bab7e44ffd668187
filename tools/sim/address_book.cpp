/*
 * Keeps each device address's counters, its latest black list and its latest write. Callers get an
 * AddressState from add or find and pass it to the record methods, which update it in place.
 * Because std::map nodes never move, those references stay valid. A black list or data block equal
 * to one seen recently is shared rather than copied again. States hold the shared copies as
 * shared_ptr, and a short vector holds weak_ptr to them, so a copy lives only while some state
 * still points at it.
 */
#include "address_book.h"

#include <algorithm>

namespace morlune::sim {

namespace {

// How many of the latest distinct lists and data blocks are looked at for
// one to share: a rollout sends one list to every device, so a few will do,
// and a flood of distinct ones costs no more than this many comparisons.
constexpr std::size_t keptForSharing = 8;

}  // namespace

AddressState& AddressBook::add(std::uint32_t address) {
    // operator[] makes a default state on the first call. Later calls return the same entry, and
    // setting address again leaves it unchanged.
    AddressState& state = states_[address];
    state.address = address;
    return state;
}

AddressState* AddressBook::find(std::uint32_t address) {
    const auto found = states_.find(address);
    return found == states_.end() ? nullptr : &found->second;
}

void AddressBook::connected(AddressState& state) { ++state.connections; }

void AddressBook::command(AddressState& state, bool sound) {
    // A sound command counts as a command, a bad one only as a bad checksum. Both refresh
    // lastSeen.
    ++(sound ? state.commands : state.badChecksums);
    state.lastSeen = std::chrono::system_clock::now();
}

template <class Kept, class Same, class Make>
std::shared_ptr<const Kept> AddressBook::shared(std::vector<std::weak_ptr<const Kept>>& kept, Same same, Make make) {
    // Dead copies are dropped first, so the bound of keptForSharing counts only copies some
    // address still holds.
    std::erase_if(kept, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : kept)
        if (auto alive = weak.lock(); alive && same(*alive)) return alive;
    std::shared_ptr<const Kept> made = make();
    // When the vector is full, the oldest entry is no longer offered for sharing. It lives on in
    // the states that hold it.
    if (kept.size() == keptForSharing) kept.erase(kept.begin());
    kept.push_back(made);
    return made;
}

void AddressBook::list(AddressState& state, const BlackListRecord& record) {
    ++state.lists;
    // A list with a bad checksum counts both as a list and as a bad checksum.
    if (!record.list.sound) ++state.badChecksums;
    state.listAt = state.lastSeen = std::chrono::system_clock::now();
    state.listDevice = record.device;
    // Lists are matched by their raw block bytes. The count, lowest and highest number are worked
    // out only when no live equal copy exists. For example, numbers {5, 2, 9} give lowest 2 and
    // highest 9, and an empty list gives 0 and 0.
    state.blackList = shared(
        lists_, [&](const SeenList& seen) { return seen.block == record.block; },
        [&] {
            const auto& numbers = record.list.numbers;
            return std::make_shared<const SeenList>(
                SeenList{record.block, numbers.size(), record.list.singleEntry, record.list.sound,
                         numbers.empty() ? 0 : *std::min_element(numbers.begin(), numbers.end()),
                         numbers.empty() ? 0 : *std::max_element(numbers.begin(), numbers.end())});
        });
}

void AddressBook::write(AddressState& state, const WriteRecord& record) {
    ++state.writes;
    if (!record.sound) ++state.badChecksums;
    state.lastSeen = std::chrono::system_clock::now();
    // The data block is shared when its bytes equal a live copy's. Code, command and soundness are
    // kept per address.
    state.lastWrite = SeenWrite{record.code, record.command,
                                shared(
                                    blocks_, [&](const kit::Bytes& seen) { return seen == record.data; },
                                    [&] { return std::make_shared<const kit::Bytes>(record.data); }),
                                record.sound};
}

// Only the latest outcome is kept; earlier ones are overwritten.
void AddressBook::settled(AddressState& state, Outcome outcome) { state.last = outcome; }

// Each state is assigned over in place rather than erased, so every address stays listed and
// references to states remain valid. Only address and fault survive.
void AddressBook::clear() {
    for (auto& [address, state] : states_) {
        AddressState fresh;
        fresh.address = address;
        fresh.fault = state.fault;
        state = std::move(fresh);
    }
}

}  // namespace morlune::sim
