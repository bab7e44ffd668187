// The device addresses and their faults as the control API answers with
// them, and the faults it takes.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "morlune_sim/emulator.h"

namespace morlune::sim {

// One address's state. `whole`: with the last black list's numbers and the
// last write's data block, as for one device; otherwise only their sizes,
// for a page of many.
nlohmann::json addressJson(const AddressState& state, const std::vector<BehaviourEntry>& behaviours, bool whole);

// Every fault group with the addresses it holds, and how many devices there are.
nlohmann::json faultsJson(const std::vector<FaultGroup>& groups, std::size_t devices);

// {"faults": ["offline:10%:seed=7", ...]}; throws std::runtime_error naming
// what it cannot take.
std::vector<FaultSpec> readFaults(const std::string& body);

// What the addresses ended with, counted by fault and result, all of each
// present: [{"fault": "none", "devices": n, "results": {"none": n, ...}}, ...].
class AddressSummary {
public:
    void add(const AddressState& state);
    nlohmann::json toJson() const;

private:
    std::size_t counts_[5][6] = {};  // [fault][result]
};

// Reads a fault's or a result's name, for a query filter; false when unknown.
bool readFaultName(const std::string& text, AddressFault& fault);
bool readOutcomeName(const std::string& text, Outcome& outcome);

}  // namespace morlune::sim
