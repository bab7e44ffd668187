// The emulator's life: listeners, one io_context on one background thread,
// and a session per accepted connection with the peer its face asks for.
#include "morlune_sim/emulator.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "morlune_sim/device.h"
#include "morlune_sim/net.h"
#include "morlune_sim/script.h"
#include "recorder.h"
#include "session.h"

namespace morlune::sim {

using asio::awaitable;
using asio::ip::tcp;

// What the device face answers by: the scenario and the behaviours laid
// over it. Never changed once made: a change makes new rules, and sessions
// read the rules they hold without a lock.
struct Rules {
    std::shared_ptr<const Scenario> scenario = std::make_shared<Scenario>();  // shared by rules of one scenario
    std::map<EntryKey, Behaviour> behaviours;

    std::optional<Reaction> find(std::uint8_t device, std::uint8_t code) const {
        const Reaction* found = scenario->entry(device, code);
        const Behaviour* over = mostSpecific(behaviours, device, code);
        if (over == nullptr) return found != nullptr ? std::optional<Reaction>(*found) : std::nullopt;
        Reaction laid = found != nullptr ? *found : Reaction{};
        over->keys.layOver(laid);
        return laid;
    }
};

struct Emulator::Impl {
    asio::io_context io;  // first: destroyed last, after everything bound to it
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
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::vector<std::unique_ptr<tcp::socket>> fillers;
    std::vector<std::function<void()>> atStop;
    bool running = false;  // the background thread is in io.run()

    // Touched on the io thread only.
    std::map<std::size_t, std::function<void()>> live;
    bool stopping = false;

    explicit Impl(FrameSink sink) : log(std::move(sink)) {}

    // Replaces the rules with a changed copy; under the lock.
    template <class Change>
    void changeRules(Change change) {
        auto next = std::make_shared<Rules>(*rules);
        change(*next);
        rules = std::move(next);
        rulesVersion.fetch_add(1, std::memory_order_release);
    }

    // A device session's lookup: it takes the lock only when the rules have
    // changed since its last command.
    DeviceModel::Lookup lookup() {
        return [this, held = std::shared_ptr<const Rules>(), version = ~std::uint64_t{0}](
                   std::uint8_t device, std::uint8_t code) mutable {
            if (const std::uint64_t now = rulesVersion.load(std::memory_order_acquire); now != version || !held) {
                std::lock_guard lock(mutex);
                held = rules;
                version = now;
            }
            return held->find(device, code);
        };
    }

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

    awaitable<void> serve(tcp::socket socket, std::size_t id, std::string local, Face face, Script script) {
        if (stopping) co_return;  // accepted while shutting down
        std::unique_ptr<Peer> peer;
        if (face == Face::device)
            peer = std::make_unique<DeviceModel>(lookup(), log.on());
        else
            peer = std::make_unique<ScriptPlayer>(std::move(script), log.on());
        Session session(SessionHost{log, *recorder, live}, std::move(socket), id, std::move(local));
        session.opened(face);
        try {
            co_await session.run(*peer);
        } catch (const std::exception& e) {
            session.ended(Ending::broken, std::string("session failed: ") + e.what());
        }
        session.finish();
    }

    awaitable<void> acceptLoop(tcp::acceptor* acceptor, Face face, std::string local) {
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
            asio::co_spawn(io, serve(std::move(socket), id, local, face, std::move(script)), asio::detached);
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

Emulator::Emulator(FrameSink sink) : impl_(std::make_unique<Impl>(std::move(sink))) {}

Emulator::~Emulator() {
    stop();
    impl_->acceptors.clear();
    impl_->fillers.clear();
}

std::uint16_t Emulator::listen(const std::string& address, std::uint16_t port, Face face) {
    auto acceptor = openAcceptor(impl_->io, address, port, asio::socket_base::max_listen_connections);
    const std::uint16_t bound = acceptor->local_endpoint().port();
    const std::string local = address + ":" + std::to_string(bound);
    asio::co_spawn(impl_->io, impl_->acceptLoop(acceptor.get(), face, local), asio::detached);
    std::lock_guard lock(impl_->mutex);
    impl_->acceptors.push_back(std::move(acceptor));
    return bound;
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

void Emulator::runOnLoop(const std::function<void()>& task) {
    if (impl_->io.get_executor().running_in_this_thread()) return task();
    std::unique_lock lock(impl_->mutex);
    if (!impl_->running) {
        lock.unlock();
        return task();
    }
    // The loop may end before it gets to the task: then nothing else runs
    // there any more, and the task runs here.
    auto done = std::make_shared<bool>(false);
    asio::post(impl_->io, [impl = impl_.get(), &task, done] {
        task();
        std::lock_guard finished(impl->mutex);
        *done = true;
        impl->changed.notify_all();
    });
    impl_->changed.wait(lock, [&] { return *done || !impl_->running; });
    if (*done) return;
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
    return impl_->recorder ? impl_->recorder->devices() : std::vector<DeviceState>{};
}

void Emulator::clearRecords() {
    if (impl_->recorder) impl_->recorder->clear();
}

}  // namespace morlune::sim
