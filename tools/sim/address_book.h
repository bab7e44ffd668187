// The state of every device address, kept on the emulator's io thread
// alone: the sessions count into it as they carry out their actions, with
// no lock, and readers elsewhere ask through the loop. Its size is bounded
// by the listeners, and black lists and data blocks that many addresses got
// alike are kept once.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "morlune_sim/address_state.h"
#include "morlune_sim/records.h"

namespace morlune::sim {

class AddressBook {
public:
    // The address's state, made on first asking; it stays where it is.
    AddressState& add(std::uint32_t address);
    AddressState* find(std::uint32_t address);
    const std::map<std::uint32_t, AddressState>& all() const { return states_; }

    void connected(AddressState& state);
    void command(AddressState& state, bool sound);
    void list(AddressState& state, const BlackListRecord& record);
    void write(AddressState& state, const WriteRecord& record);
    void settled(AddressState& state, Outcome outcome);
    // Forgets what the addresses were sent; their faults stay.
    void clear();

private:
    // The copy kept of `wanted`: one that is alive already if equal.
    template <class Kept, class Same, class Make>
    std::shared_ptr<const Kept> shared(std::vector<std::weak_ptr<const Kept>>& kept, Same same, Make make);

    std::map<std::uint32_t, AddressState> states_;
    std::vector<std::weak_ptr<const SeenList>> lists_;
    std::vector<std::weak_ptr<const kit::Bytes>> blocks_;
};

}  // namespace morlune::sim
