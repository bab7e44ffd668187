/*
 * Implements the system interface on POSIX with pthreads, signals and dlfcn. Standard input needs
 * nothing, since POSIX does no line-end translation. The library version comes from the resolved
 * file name of the shared object that holds IPSearch. Workers start with every signal blocked, so
 * a SIGINT goes to another thread. countInterrupts installs a handler that bumps a lock-free
 * atomic counter, which interrupts() reads. A closed output pipe is survived by ignoring SIGPIPE.
 */
#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>

#include "morlune.h"
#include "system.h"

namespace morlune::cli {

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }

void binaryStandardInput() {}

// The shared object's real file carries the full version: libmorlune.so.1.0.1.6.
std::string loadedLibrary() {
    Dl_info info{};
    // dladdr on IPSearch's address finds the object that actually supplied the symbol in this
    // process; a failure or a missing file name gives "unknown".
    if (dladdr(reinterpret_cast<void*>(&IPSearch), &info) == 0 || info.dli_fname == nullptr) return "unknown";
    char resolved[PATH_MAX] = {};
    // realpath follows links, so a libmorlune.so link resolves to the versioned file; when it
    // fails, the unresolved name is used.
    const std::string path = realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
    const std::string marker = ".so.";
    const auto at = path.rfind(marker);
    const std::string version = at == std::string::npos ? "unknown" : path.substr(at + marker.size());
    return version + " (" + path + ")";
}

struct Thread {
    pthread_t id{};
    void (*work)(void*) = nullptr;
    void* context = nullptr;
};

namespace {

void* runThread(void* thread) {
    auto* self = static_cast<Thread*>(thread);
    self->work(self->context);
    return nullptr;
}

std::atomic<int> interruptCount{0};
// A signal handler may touch only a lock-free atomic, so the build fails where this one is not.
static_assert(std::atomic<int>::is_always_lock_free, "counted from a signal handler");

void interrupted(int) { interruptCount.fetch_add(1); }

}  // namespace

Thread* startThread(std::size_t stackBytes, void (*work)(void*), void* context) {
    auto thread = std::make_unique<Thread>();
    thread->work = work;
    thread->context = context;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // A size below PTHREAD_STACK_MIN would make the call fail, so it is raised to that minimum.
    pthread_attr_setstacksize(&attributes, std::max<std::size_t>(stackBytes, PTHREAD_STACK_MIN));
    // The new thread inherits the mask: every signal blocked, the caller's
    // own mask restored right after.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    const int error = pthread_create(&thread->id, &attributes, runThread, thread.get());
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);
    if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start a thread");
    // The caller owns the Thread from here and frees it through joinThread; when creation throws,
    // the unique_ptr frees it instead.
    return thread.release();
}

void joinThread(Thread* thread) {
    // The join must come first, because runThread still reads work and context from the struct.
    pthread_join(thread->id, nullptr);
    delete thread;
}

void countInterrupts() {
    struct sigaction action {};
    action.sa_handler = interrupted;
    sigemptyset(&action.sa_mask);
    // With SA_RESTART, a system call that Ctrl-C interrupts in this thread restarts instead of
    // failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}

int interrupts() { return interruptCount.load(); }

void surviveClosedOutput() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace morlune::cli
