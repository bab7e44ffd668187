// The emulator's life: listeners, one io_context on one background thread,
// and a session per accepted connection with the peer its face asks for.
#include "morlune_sim/emulator.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "morlune_sim/device.h"
#include "morlune_sim/net.h"
#include "morlune_sim/script.h"
#include "address_book.h"
#include "recorder.h"
#include "session.h"

namespace morlune::sim {

using asio::awaitable;
using asio::ip::tcp;

// What one device address answers by beyond the rules by number.
struct AddressRules {
    std::optional<ReactionKeys> fault;   // the keys of its fault, if one plays through answers
    std::map<int, Behaviour> behaviours;  // by code, or anyCode
};

// What the device face answers by: the scenario and the behaviours laid
// over it. Never changed once made: a change makes new rules, and sessions
// read the rules they hold without a lock.
struct Rules {
    std::shared_ptr<const Scenario> scenario = std::make_shared<Scenario>();  // shared by rules of one scenario
    std::map<EntryKey, Behaviour> behaviours;
    std::map<std::uint32_t, AddressRules> addresses;
};

// The keys a fault lays over every answer of a device; none for offline,
// which is its listeners'.
std::optional<ReactionKeys> faultKeys(const FaultSpec& spec) {
    ReactionKeys keys;
    switch (spec.fault) {
        case AddressFault::slow: keys.delay = spec.delay; break;
        case AddressFault::badChecksum: keys.fault = Fault::badChecksum; break;
        case AddressFault::close: keys.fault = Fault::close; break;
        case AddressFault::offline:
        case AddressFault::none: return std::nullopt;
    }
    return keys;
}

// A listener, and its acceptor while it listens (its address may be offline).
struct Listener {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    Face face = Face::device;
    asio::ip::tcp::acceptor* acceptor = nullptr;  // owned by Impl::acceptors
};

struct Emulator::Impl {
    // First: destroyed last, after everything bound to it. One thread runs
    // it: handlers it queues for itself then take no lock.
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    FrameLog log;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<const Rules> rules = std::make_shared<Rules>();
    std::atomic<std::uint64_t> rulesVersion{0};  // counts changes of `rules`
    std::deque<Script> scripts;
    bool keep = true;                    // the recorder's choice, until start() fixes it
    std::unique_ptr<Recorder> recorder;  // made by start()
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;  // closed ones too: an accept loop may still look
    std::vector<Listener> listeners;
    std::vector<FaultGroup> faults;
    std::vector<std::unique_ptr<tcp::socket>> fillers;
    std::vector<std::function<void()>> atStop;
    bool running = false;  // the background thread is in io.run()

    // Touched on the io thread only.
    std::map<std::size_t, std::function<void()>> live;
    bool stopping = false;
    AddressBook book;

    explicit Impl(FrameSink sink) : log(std::move(sink)) {}

    // Replaces the rules with a changed copy; under the lock.
    template <class Change>
    void changeRules(Change change) {
        auto next = std::make_shared<Rules>(*rules);
        change(*next);
        rules = std::move(next);
        rulesVersion.fetch_add(1, std::memory_order_release);
    }

    // A device session's reactions: the rules it holds, taken again (under
    // the lock) only when they have changed since its last command. A
    // reaction is handed out where it lies in those rules; only one that
    // behaviours or a fault change is laid in a copy, made again only for
    // another device, code or rules.
    class SessionRules {
    public:
        SessionRules(Impl& impl, std::uint32_t address) : impl_(impl), address_(address) {}

        const Reaction* find(std::uint8_t device, std::uint8_t code) {
            if (const std::uint64_t now = impl_.rulesVersion.load(std::memory_order_acquire); now != version_ || !held_) {
                std::lock_guard lock(impl_.mutex);
                held_ = impl_.rules;
                version_ = now;
                const auto at = held_->addresses.find(address_);
                at_ = at == held_->addresses.end() ? nullptr : &at->second;
                laidFor_ = -1;
            }
            const Reaction* found = held_->scenario->entry(device, code);
            const Behaviour* byNumber = mostSpecific(held_->behaviours, device, code);
            const ReactionKeys* fault = at_ != nullptr && at_->fault ? &*at_->fault : nullptr;
            const Behaviour* byAddress = nullptr;
            if (at_ != nullptr && !at_->behaviours.empty()) {
                auto over = at_->behaviours.find(code);
                if (over == at_->behaviours.end()) over = at_->behaviours.find(Scenario::anyCode);
                if (over != at_->behaviours.end()) byAddress = &over->second;
            }
            if (byNumber == nullptr && fault == nullptr && byAddress == nullptr) return found;
            if (laidFor_ == (device << 8 | code)) return &laid_;
            laid_ = found != nullptr ? *found : Reaction{};
            if (byNumber != nullptr) byNumber->keys.layOver(laid_);
            if (fault != nullptr) fault->layOver(laid_);
            if (byAddress != nullptr) byAddress->keys.layOver(laid_);
            laidFor_ = device << 8 | code;
            return &laid_;
        }

    private:
        Impl& impl_;
        const std::uint32_t address_;
        std::shared_ptr<const Rules> held_;
        std::uint64_t version_ = ~std::uint64_t{0};
        const AddressRules* at_ = nullptr;
        Reaction laid_;
        int laidFor_ = -1;  // device << 8 | code of laid_
    };

    // Closes the listeners of an address that goes offline; on the io thread.
    void goOffline(std::uint32_t address) {
        std::lock_guard lock(mutex);
        for (Listener& l : listeners) {
            if (l.address != address || l.acceptor == nullptr) continue;
            error_code ec;
            l.acceptor->close(ec);
            l.acceptor = nullptr;
        }
    }

    // Opens them again; false when one cannot be bound (the rest are open).
    bool goOnline(std::uint32_t address, std::exception_ptr& problem);

    // Runs the task on the loop and waits for it (see Emulator::runOnLoop).
    void onLoop(const std::function<void()>& task);

    // Ends every listener and session on the io thread, so that run() returns
    // with no operation left outstanding (destroying an io_context with
    // overlapped operations still in flight can hang on Windows).
    void shutdown() {
        stopping = true;
        std::vector<std::function<void()>> ends;
        {
            std::lock_guard lock(mutex);
            error_code ec;
            for (auto& acceptor : acceptors) acceptor->close(ec);
            for (auto& filler : fillers) filler->close(ec);
            ends = atStop;
        }
        for (auto& [id, end] : live) end();
        for (const auto& end : ends) end();
    }

    awaitable<void> serve(tcp::socket socket, std::size_t id, std::string local, Face face, Script script,
                          std::uint32_t address) {
        if (stopping) co_return;  // accepted while shutting down
        SessionRules reactions(*this, address);
        std::unique_ptr<Peer> peer;
        if (face == Face::device)
            peer = std::make_unique<DeviceModel>(
                [&reactions](std::uint8_t device, std::uint8_t code) { return reactions.find(device, code); },
                log.on());
        else
            peer = std::make_unique<ScriptPlayer>(std::move(script), log.on());
        Session session(SessionHost{log, *recorder, live}, std::move(socket), id, std::move(local));
        if (face == Face::device)
            if (AddressState* state = book.find(address)) session.countFor(book, *state);
        session.opened(face);
        try {
            co_await session.run(*peer);
        } catch (const std::exception& e) {
            session.ended(Ending::broken, std::string("session failed: ") + e.what());
        }
        session.finish();
    }

    awaitable<void> acceptLoop(tcp::acceptor* acceptor, Face face, std::string local, std::uint32_t address) {
        for (;;) {
            error_code ec;
            tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
            if (ec) {
                asio::steady_timer timer(acceptor->get_executor(), Millis{50});
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            socket.set_option(tcp::no_delay(true), ec);
            Script script;
            if (face == Face::scripted) {
                std::lock_guard lock(mutex);
                if (!scripts.empty()) {
                    script = std::move(scripts.front());
                    scripts.pop_front();
                }
            }
            const std::size_t id = recorder->open(local);
            asio::co_spawn(io, serve(std::move(socket), id, local, face, std::move(script), address), asio::detached);
        }
    }
};

namespace {

// Throws std::system_error naming the address and port it could not take.
std::unique_ptr<tcp::acceptor> openAcceptor(asio::io_context& io, const std::string& address, std::uint16_t port,
                                            int backlog) {
    try {
        const tcp::endpoint endpoint(asio::ip::make_address_v4(address), port);
        auto acceptor = std::make_unique<tcp::acceptor>(io);
        acceptor->open(endpoint.protocol());
#ifndef _WIN32
        // Lets a listener come back while old connections linger in TIME_WAIT.
        // On Windows the same option would let two listeners share the port.
        acceptor->set_option(asio::socket_base::reuse_address(true));
#endif
        acceptor->bind(endpoint);
        acceptor->listen(backlog);
        return acceptor;
    } catch (const boost::system::system_error& e) {
        throw std::system_error(e.code(), "cannot listen on " + address + ":" + std::to_string(port));
    }
}

}  // namespace

bool Emulator::Impl::goOnline(std::uint32_t address, std::exception_ptr& problem) {
    std::lock_guard lock(mutex);
    bool all = true;
    for (Listener& l : listeners) {
        if (l.address != address || l.acceptor != nullptr) continue;
        const std::string dotted = kit::dottedAddress(address);
        try {
            acceptors.push_back(openAcceptor(io, dotted, l.port, asio::socket_base::max_listen_connections));
        } catch (const std::system_error&) {
            if (!problem) problem = std::current_exception();
            all = false;
            continue;
        }
        l.acceptor = acceptors.back().get();
        asio::co_spawn(io, acceptLoop(l.acceptor, l.face, dotted + ":" + std::to_string(l.port), address),
                       asio::detached);
    }
    return all;
}

Emulator::Emulator(FrameSink sink) : impl_(std::make_unique<Impl>(std::move(sink))) {}

Emulator::~Emulator() {
    stop();
    impl_->acceptors.clear();
    impl_->fillers.clear();
}

std::uint16_t Emulator::listen(const std::string& address, std::uint16_t port, Face face) {
    auto acceptor = openAcceptor(impl_->io, address, port, asio::socket_base::max_listen_connections);
    const tcp::endpoint bound = acceptor->local_endpoint();
    const std::uint32_t number = bound.address().to_v4().to_uint();
    const std::string local = address + ":" + std::to_string(bound.port());
    asio::co_spawn(impl_->io, impl_->acceptLoop(acceptor.get(), face, local, number), asio::detached);
    if (face == Face::device) impl_->onLoop([&] { impl_->book.add(number); });
    std::lock_guard lock(impl_->mutex);
    impl_->listeners.push_back(Listener{number, bound.port(), face, acceptor.get()});
    impl_->acceptors.push_back(std::move(acceptor));
    return bound.port();
}

std::uint16_t Emulator::listenUnanswered(const std::string& address, std::uint16_t port) {
    auto acceptor = openAcceptor(impl_->io, address, port, 0);
    const tcp::endpoint endpoint = acceptor->local_endpoint();
    // The smallest backlog takes one connection; this one fills it, and later
    // attempts are left without an answer.
    auto filler = std::make_unique<tcp::socket>(impl_->io);
    filler->connect(endpoint);
    std::lock_guard lock(impl_->mutex);
    impl_->acceptors.push_back(std::move(acceptor));
    impl_->fillers.push_back(std::move(filler));
    return endpoint.port();
}

void Emulator::setScenario(Scenario scenario) {
    auto shared = std::make_shared<const Scenario>(std::move(scenario));
    std::lock_guard lock(impl_->mutex);
    impl_->changeRules([&](Rules& rules) { rules.scenario = std::move(shared); });
}

void Emulator::setBehaviour(int device, int code, Behaviour behaviour) {
    std::lock_guard lock(impl_->mutex);
    impl_->changeRules([&](Rules& rules) { rules.behaviours[entryKey(device, code)] = std::move(behaviour); });
}

void Emulator::clearBehaviour(int device) {
    std::lock_guard lock(impl_->mutex);
    impl_->changeRules([&](Rules& rules) {
        std::erase_if(rules.behaviours, [&](const auto& entry) { return entry.first.first == anyOrByte(device); });
    });
}

std::vector<BehaviourEntry> Emulator::behaviours() const {
    std::shared_ptr<const Rules> rules;
    {
        std::lock_guard lock(impl_->mutex);
        rules = impl_->rules;
    }
    std::vector<BehaviourEntry> all;
    for (const auto& [key, behaviour] : rules->behaviours) all.push_back({key.first, key.second, behaviour.description});
    return all;
}

void Emulator::setAddressBehaviour(std::uint32_t address, int code, Behaviour behaviour) {
    std::lock_guard lock(impl_->mutex);
    impl_->changeRules(
        [&](Rules& rules) { rules.addresses[address].behaviours[anyOrByte(code)] = std::move(behaviour); });
}

void Emulator::clearAddressBehaviour(std::uint32_t address) {
    std::lock_guard lock(impl_->mutex);
    impl_->changeRules([&](Rules& rules) {
        if (const auto at = rules.addresses.find(address); at != rules.addresses.end()) at->second.behaviours.clear();
    });
}

std::vector<BehaviourEntry> Emulator::addressBehaviours(std::uint32_t address) const {
    std::shared_ptr<const Rules> rules;
    {
        std::lock_guard lock(impl_->mutex);
        rules = impl_->rules;
    }
    std::vector<BehaviourEntry> all;
    if (const auto at = rules->addresses.find(address); at != rules->addresses.end())
        for (const auto& [code, behaviour] : at->second.behaviours)
            all.push_back({Scenario::anyDevice, code, behaviour.description});
    return all;
}

std::vector<FaultGroup> Emulator::setFaults(std::vector<FaultSpec> specs) {
    for (FaultSpec& spec : specs) {
        if (spec.seeded) continue;
        std::random_device entropy;
        spec.seed = (std::uint64_t{entropy()} << 32 | entropy()) & 0x7FFFFFFFFFFFFFFFULL;
        spec.seeded = true;
    }
    std::vector<FaultGroup> groups;
    std::exception_ptr problem;
    runOnLoop([&] {
        std::vector<std::uint32_t> devices;
        for (const auto& [address, state] : impl_->book.all()) devices.push_back(address);
        const auto picks = pickFaulty(specs, devices);  // may throw, before anything changed
        std::map<std::uint32_t, const FaultSpec*> given;
        for (std::size_t i = 0; i < specs.size(); ++i) {
            groups.push_back({specs[i], picks[i]});
            for (const std::uint32_t address : picks[i]) given[address] = &specs[i];
        }
        for (const auto& [address, state] : impl_->book.all()) {
            const auto to = given.find(address);
            const AddressFault fault = to == given.end() ? AddressFault::none : to->second->fault;
            AddressState& mine = *impl_->book.find(address);
            if (mine.fault == AddressFault::offline && fault != AddressFault::offline &&
                !impl_->goOnline(address, problem))
                continue;  // stays offline
            if (fault == AddressFault::offline && mine.fault != AddressFault::offline) impl_->goOffline(address);
            mine.fault = fault;
        }
        std::lock_guard lock(impl_->mutex);
        impl_->faults = groups;
        impl_->changeRules([&](Rules& rules) {
            for (auto& [address, at] : rules.addresses) at.fault.reset();
            for (const auto& [address, spec] : given)
                if (auto keys = faultKeys(*spec)) rules.addresses[address].fault = std::move(keys);
        });
    });
    if (problem) std::rethrow_exception(problem);
    return groups;
}

std::vector<FaultGroup> Emulator::faults() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->faults;
}

void Emulator::visitAddresses(const std::function<void(const AddressState&)>& visit) const {
    impl_->onLoop([&] {
        for (const auto& [address, state] : impl_->book.all()) visit(state);
    });
}

std::optional<AddressState> Emulator::addressState(std::uint32_t address) const {
    std::optional<AddressState> found;
    impl_->onLoop([&] {
        if (const AddressState* state = impl_->book.find(address)) found = *state;
    });
    return found;
}

void Emulator::addScript(Script script) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts.push_back(std::move(script));
}

void Emulator::keepRecords(bool keep) {
    std::lock_guard lock(impl_->mutex);
    impl_->keep = keep;
}

void Emulator::start() {
    if (impl_->thread.joinable()) return;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->recorder = std::make_unique<Recorder>(impl_->keep);
        impl_->running = true;
    }
    impl_->thread = std::thread([impl = impl_.get()] {
        impl->io.run();
        {
            std::lock_guard lock(impl->mutex);
            impl->running = false;
        }
        impl->changed.notify_all();
    });
}

void Emulator::stop() {
    if (!impl_->thread.joinable()) return;
    asio::post(impl_->io, [impl = impl_.get()] { impl->shutdown(); });
    impl_->work.reset();
    {
        // Ending the sessions takes a moment; an operation that never
        // completes must not hold the host's test or tool forever.
        std::unique_lock lock(impl_->mutex);
        if (!impl_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return !impl_->running; })) impl_->io.stop();
    }
    impl_->thread.join();
}

asio::io_context& Emulator::context() { return impl_->io; }

void Emulator::runOnLoop(const std::function<void()>& task) { impl_->onLoop(task); }

void Emulator::Impl::onLoop(const std::function<void()>& task) {
    if (io.get_executor().running_in_this_thread()) return task();
    std::unique_lock lock(mutex);
    if (!running) {
        lock.unlock();
        return task();
    }
    // The loop may end before it gets to the task: then nothing else runs
    // there any more, and the task runs here. What the task throws is
    // thrown here.
    auto done = std::make_shared<bool>(false);
    std::exception_ptr failed;
    asio::post(io, [this, &task, &failed, done] {
        try {
            task();
        } catch (...) {
            failed = std::current_exception();
        }
        std::lock_guard finished(mutex);
        *done = true;
        changed.notify_all();
    });
    changed.wait(lock, [&] { return *done || !running; });
    if (*done) {
        if (failed) std::rethrow_exception(failed);
        return;
    }
    lock.unlock();
    task();
}

void Emulator::atStop(std::function<void()> end) {
    std::lock_guard lock(impl_->mutex);
    impl_->atStop.push_back(std::move(end));
}

std::size_t Emulator::connectionCount() const { return impl_->recorder ? impl_->recorder->connections() : 0; }

Transcript Emulator::transcript(std::size_t index, std::chrono::milliseconds timeout) const {
    return impl_->recorder ? impl_->recorder->transcript(index, timeout) : Transcript{};
}

std::vector<BlackListRecord> Emulator::blackLists() const {
    return impl_->recorder ? impl_->recorder->lists() : std::vector<BlackListRecord>{};
}

std::vector<WriteRecord> Emulator::writes() const {
    return impl_->recorder ? impl_->recorder->writes() : std::vector<WriteRecord>{};
}

std::vector<DeviceState> Emulator::devices() const {
    std::vector<DeviceState> all;
    if (impl_->recorder) impl_->onLoop([&] { all = impl_->recorder->devices(); });
    return all;
}

void Emulator::clearRecords() {
    impl_->onLoop([&] {
        if (impl_->recorder) impl_->recorder->clear();
        impl_->book.clear();
    });
}

}  // namespace morlune::sim
