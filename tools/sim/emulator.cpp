// The emulator's life: listeners, one io_context on one background thread,
// and a session per accepted connection with the peer its face asks for.
#include "morlune_sim/emulator.h"

#include <asio.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "morlune_sim/device.h"
#include "morlune_sim/script.h"
#include "recorder.h"
#include "session.h"

namespace morlune::sim {

using asio::awaitable;
using asio::ip::tcp;

struct Emulator::Impl {
    asio::io_context io;  // first: destroyed last, after everything bound to it
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    FrameLog log;

    mutable std::mutex mutex;
    std::condition_variable changed;
    Scenario scenario;
    std::map<std::pair<int, int>, Behaviour> behaviours;
    std::deque<Script> scripts;
    bool keep = true;                    // the recorder's choice, until start() fixes it
    std::unique_ptr<Recorder> recorder;  // made by start()
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::vector<std::unique_ptr<tcp::socket>> fillers;
    bool ran = false;  // the background thread has left io.run()

    // Touched on the io thread only.
    std::map<std::size_t, std::function<void()>> live;
    bool stopping = false;

    explicit Impl(FrameSink sink) : log(std::move(sink)) {}

    std::optional<Reaction> find(std::uint8_t device, std::uint8_t code) const {
        std::lock_guard lock(mutex);
        std::optional<Reaction> found = scenario.find(device, code);
        if (behaviours.empty()) return found;
        for (const std::pair<int, int>& key : {std::pair<int, int>{device, code}, {Scenario::anyDevice, code},
                                               {device, Scenario::anyCode}, {Scenario::anyDevice, Scenario::anyCode}}) {
            if (const auto it = behaviours.find(key); it != behaviours.end()) {
                Reaction laid = found.value_or(Reaction{});
                it->second.apply(laid);
                return laid;
            }
        }
        return found;
    }

    // Ends every listener and session on the io thread, so that run() returns
    // with no operation left outstanding (destroying an io_context with
    // overlapped operations still in flight can hang on Windows).
    void shutdown() {
        stopping = true;
        {
            std::lock_guard lock(mutex);
            asio::error_code ec;
            for (auto& acceptor : acceptors) acceptor->close(ec);
            for (auto& filler : fillers) filler->close(ec);
        }
        for (auto& [id, end] : live) end();
    }

    awaitable<void> serve(tcp::socket socket, std::size_t id, std::string local, Face face, Script script) {
        if (stopping) co_return;  // accepted while shutting down
        std::unique_ptr<Peer> peer;
        if (face == Face::device)
            peer = std::make_unique<DeviceModel>(
                [this](std::uint8_t device, std::uint8_t code) { return find(device, code); }, log.on());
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
            asio::error_code ec;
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
    } catch (const std::system_error& e) {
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
    std::lock_guard lock(impl_->mutex);
    impl_->scenario = std::move(scenario);
}

void Emulator::setBehaviour(int device, int code, Behaviour behaviour) {
    std::lock_guard lock(impl_->mutex);
    impl_->behaviours[{device < 0 ? Scenario::anyDevice : device & 0xFF, code < 0 ? Scenario::anyCode : code & 0xFF}] =
        std::move(behaviour);
}

void Emulator::clearBehaviour(int device) {
    std::lock_guard lock(impl_->mutex);
    std::erase_if(impl_->behaviours, [&](const auto& entry) {
        return entry.first.first == (device < 0 ? Scenario::anyDevice : device & 0xFF);
    });
}

std::vector<BehaviourEntry> Emulator::behaviours() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<BehaviourEntry> all;
    for (const auto& [key, behaviour] : impl_->behaviours) all.push_back({key.first, key.second, behaviour.description});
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
    }
    impl_->thread = std::thread([impl = impl_.get()] {
        impl->io.run();
        {
            std::lock_guard lock(impl->mutex);
            impl->ran = true;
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
        if (!impl_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->ran; })) impl_->io.stop();
    }
    impl_->thread.join();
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
