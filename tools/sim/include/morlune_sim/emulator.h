// The device emulator: listeners on loopback (or any local) addresses, served
// by one background thread, each connection either answered by the device
// model or driven by a script. Every frame is logged and every connection's
// bytes are recorded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "morlune_sim/address_state.h"
#include "morlune_sim/addresses.h"
#include "morlune_sim/framelog.h"
#include "morlune_sim/records.h"
#include "morlune_sim/scenario.h"

namespace boost::asio {
class io_context;
}

namespace morlune::sim {

// A change laid over the scenario's reaction for a device, for the next
// transactions: `keys` replace those of the reaction the scenario gives (or
// of a default one); `description` says what it does, for those who ask.
struct Behaviour {
    ReactionKeys keys;
    std::string description;
};
struct BehaviourEntry {
    int device = Scenario::anyDevice;
    int code = Scenario::anyCode;
    std::string description;
};

// The device addresses a fault spec picked.
struct FaultGroup {
    FaultSpec spec;                        // with the seed it was picked by
    std::vector<std::uint32_t> addresses;  // ascending
};

class Emulator {
public:
    explicit Emulator(FrameSink sink = {});
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // Listens on address:port (port 0: any free port) and returns the bound
    // port. Throws std::system_error when the address cannot be bound.
    std::uint16_t listen(const std::string& address, std::uint16_t port, Face face);
    // A listener whose accept queue is full and is never served: connection
    // attempts to it neither complete nor fail. Returns the bound port.
    std::uint16_t listenUnanswered(const std::string& address, std::uint16_t port);

    // The device face's reactions; may be changed while running.
    void setScenario(Scenario scenario);
    // A behaviour for a device number and code (either may be "any"), over
    // the scenario, from the next command on; the most specific one applies.
    void setBehaviour(int device, int code, Behaviour behaviour);
    // Drops every behaviour set for the device number (or for anyDevice).
    void clearBehaviour(int device);
    std::vector<BehaviourEntry> behaviours() const;
    // The same for one device address, whatever device number its commands
    // carry: laid over the scenario and the behaviours by number. Entries
    // name the code; their device is anyDevice.
    void setAddressBehaviour(std::uint32_t address, int code, Behaviour behaviour);
    void clearAddressBehaviour(std::uint32_t address);
    std::vector<BehaviourEntry> addressBehaviours(std::uint32_t address) const;

    // Gives shares of the device addresses (those with a device listener) a
    // fault, in place of the faults given before; no specs: every device
    // serves again. A spec without a seed gets one drawn. Returns the groups
    // as given. Throws std::invalid_argument, changing nothing, when the
    // specs ask for more devices than there are; std::system_error naming
    // the address when a device that was offline cannot listen again (it
    // stays offline, the rest is done).
    std::vector<FaultGroup> setFaults(std::vector<FaultSpec> specs);
    std::vector<FaultGroup> faults() const;

    // Every device address's state, ascending, handed to `visit` on the
    // emulator's loop (here, when it is not running).
    void visitAddresses(const std::function<void(const AddressState&)>& visit) const;
    // One device address's state; none for an address without a device listener.
    std::optional<AddressState> addressState(std::uint32_t address) const;
    // Scripted connections take the scripts in the order added; one that
    // finds none left stays silent and records.
    void addScript(Script script);

    // Whether every connection's bytes, black lists and writes are kept for
    // transcript(), blackLists() and writes() (the default, for tests). An
    // emulator that runs for days turns this off so that its memory does not
    // grow with every connection. The choice is fixed by start(); later
    // calls change nothing.
    void keepRecords(bool keep);

    // Serves on a background thread until stop() or destruction.
    void start();
    void stop();

    // For a server that shares the emulator's thread (the control API): the
    // event loop it serves on, ...
    boost::asio::io_context& context();
    // ... a way to run something there and wait for it (here and now when
    // that thread is not running, or this is it) ...
    void runOnLoop(const std::function<void()>& task);
    // ... and a way to be ended with the emulator: `end` runs on its thread
    // when it stops, so that no operation of the server is left outstanding.
    void atStop(std::function<void()> end);

    std::size_t connectionCount() const;
    // Waits until connection `index` has been accepted and its session is
    // over (at most `timeout`), and returns what it carried. A transcript
    // with finished == false means the wait ran out.
    Transcript transcript(std::size_t index, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::vector<BlackListRecord> blackLists() const;
    std::vector<WriteRecord> writes() const;
    // Every device number the hosts have sent anything, kept whether or not
    // records are kept.
    std::vector<DeviceState> devices() const;
    // Forgets the devices' states (by number and by address), black lists
    // and writes; the faults stay.
    void clearRecords();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace morlune::sim
