// No export touches the heap, and each stays within a known stack.
//
// Every allocation in the process goes through the counting hooks below
// (operator new in all its forms, and malloc and its relatives, which the
// executable interposes for the shared library too); only those made on a
// thread that is inside an export are counted. Each export runs on a thread
// of its own whose stack was painted beforehand, so the deepest byte it wrote
// gives its peak stack. Each call is driven against the device emulator on
// loopback and must return its success code, so the paths measured are the
// real ones. (The emulator's own threads allocate freely: they are not inside
// an export.)
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "morlune.h"
#include "morlune_kit/lists.h"
#include "morlune_kit/wire.h"
#include "morlune_sim/emulator.h"
#include "morlune_test/listen.h"

// --- counting hooks --------------------------------------------------------------

namespace {

std::atomic<long> countedAllocations{0};
thread_local bool insideExport = false;

void note() {
    if (insideExport) countedAllocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t size) noexcept {
    note();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
    note();
    return __libc_calloc(count, size);
}
void* realloc(void* old, std::size_t size) noexcept {
    note();
    return __libc_realloc(old, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    note();
    return __libc_memalign(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
    note();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    note();
    *out = __libc_memalign(alignment, size);
    return *out ? 0 : ENOMEM;
}
}

namespace {

void* allocate(std::size_t size) {
    note();
    if (void* p = __libc_malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    note();
    if (void* p = __libc_memalign(static_cast<std::size_t>(alignment), size ? size : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    note();
    return __libc_malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    note();
    return __libc_malloc(size ? size : 1);
}
void* operator new(std::size_t size, std::align_val_t a) { return allocateAligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocateAligned(size, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

// --- probe: one call on a painted stack -------------------------------------------

namespace {

constexpr std::size_t probeStackSize = 256 * 1024;
constexpr std::uint8_t paint = 0xC5;

struct Probe {
    std::int32_t result = 0;
    long allocations = 0;
    std::size_t stackBytes = 0;  // from the top of the thread's stack down to its deepest write
};

struct ProbeRun {
    const std::function<std::int32_t()>* call;
    std::int32_t result;
};

void* probeMain(void* raw) {
    auto* run = static_cast<ProbeRun*>(raw);
    insideExport = true;
    run->result = (*run->call)();
    insideExport = false;
    return nullptr;
}

Probe probe(const std::function<std::int32_t()>& call) {
    std::vector<std::uint8_t> stack(probeStackSize + 4096);
    auto* base = reinterpret_cast<std::uint8_t*>(
        (reinterpret_cast<std::uintptr_t>(stack.data()) + 4095) & ~std::uintptr_t{4095});
    std::memset(base, paint, probeStackSize);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, base, probeStackSize);
    ProbeRun run{&call, 0};
    const long before = countedAllocations.load();
    pthread_t thread;
    Probe probe;
    if (pthread_create(&thread, &attr, probeMain, &run) != 0) {
        ADD_FAILURE() << "cannot start a probe thread";
        return probe;
    }
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    probe.result = run.result;
    probe.allocations = countedAllocations.load() - before;
    std::size_t untouched = 0;
    while (untouched < probeStackSize && base[untouched] == paint) ++untouched;
    probe.stackBytes = probeStackSize - untouched;
    return probe;
}

__attribute__((noinline)) std::int32_t nothing() {
    asm volatile("" ::: "memory");
    return 0;
}

// What the probe thread itself uses (thread start, its descriptor and TLS at
// the top of the stack): taken off every figure.
std::size_t probeBaseline() { return probe([] { return nothing(); }).stackBytes; }

// --- the table ------------------------------------------------------------------

namespace kit = morlune::kit;
namespace sim = morlune::sim;

struct ExportCall {
    const char* name;
    std::int32_t expected;
    std::size_t stackLimit;
    std::function<std::int32_t()> call;
};

constexpr std::uint8_t readCode = kit::codeRead;
constexpr std::uint8_t writeCode = 0x20;
constexpr std::uint8_t heldReadCode = 0x30;   // 8 bytes back
constexpr std::uint8_t heldWriteCode = 0x32;  // a 10-byte block, acknowledged

// One emulated device answers everything: one-shot transactions on port 8000,
// held connections on another port of the same address.
class MemoryCheck : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Scenario scenario;
        scenario.on(1, readCode).replyLength = 16;
        scenario.on(2, readCode).replyLength = 4000;
        scenario.on(1, writeCode).dataLength = 10;
        scenario.on(1, heldReadCode).replyLength = 7;  // with its checksum: the 8 bytes asked for
        scenario.on(1, heldWriteCode).dataLength = 10;
        emulator_.setScenario(scenario);
        deviceAddress_ = morlune::test::listenDevice(emulator_);
        heldPort_ = emulator_.listen(deviceAddress_, 0, sim::Face::device);
        emulator_.start();
    }
    sim::Emulator emulator_;
    std::string deviceAddress_;
    std::uint16_t heldPort_ = 0;
    const std::string deadAddress_ = morlune::test::freeLoopbackAddress();  // nobody listens here
};

TEST(CountingHook, SeesEveryKindOfAllocationOnAProbedThread) {
    void* (*volatile viaMalloc)(std::size_t) = std::malloc;
    const Probe p = probe([&] {
        void* a = viaMalloc(24);
        void* b = ::operator new(24);
        void* c = ::operator new[](24, std::nothrow);
        std::string text(200, 'x');       // the standard library's own allocations
        std::free(::strdup("made in libc"));  // malloc called from inside another shared object
        std::free(a);
        ::operator delete(b);
        ::operator delete[](c);
        return static_cast<std::int32_t>(text.size());
    });
    EXPECT_EQ(p.result, 200);
    EXPECT_GE(p.allocations, 5);
    EXPECT_GT(p.stackBytes, 0u);
}

TEST(CountingHook, IgnoresOtherThreads) {
    const long before = countedAllocations.load();
    std::vector<int> elsewhere(100);
    EXPECT_EQ(countedAllocations.load(), before);
}

TEST_F(MemoryCheck, NoExportAllocatesAndEachStaysWithinItsStack) {
    const std::size_t baseline = probeBaseline();
    constexpr std::size_t small = 8 * 1024;            // exports with a few bytes of storage
    constexpr std::size_t listBlock = 17000 + small;   // the black list's block buffer on top

    std::uint8_t readCmd[5] = {0x01, readCode, 0x00, 0x00, 0};
    std::uint8_t bigReadCmd[5] = {0x02, readCode, 0x00, 0x00, 0};
    std::vector<std::uint8_t> reply(4001);
    std::uint8_t writeCmd[5] = {0x01, writeCode, 0x00, 0x00, 0};
    std::uint8_t writeData[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0};
    const kit::Bytes oneEntry = kit::listEntries({4242});
    std::vector<std::uint32_t> bitmapNumbers;
    for (std::uint32_t n = 3; n <= 150; n += 3) bitmapNumbers.push_back(n);
    const kit::Bytes bitmapEntries = kit::listEntries(bitmapNumbers);
    const auto bitmapCount = static_cast<std::int32_t>(bitmapNumbers.size());

    std::int32_t sock = -1;
    const kit::Bytes comm = kit::commandHeader(1, heldReadCode);
    kit::Bytes send = kit::commandHeader(1, heldWriteCode);
    const kit::Bytes block = kit::withSum({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    send.insert(send.end(), block.begin(), block.end());
    const auto sendLength = static_cast<std::int32_t>(send.size());
    std::uint8_t received[8];
    std::uint8_t presence[7];
    const std::string heldAddress = deviceAddress_;
    const std::int32_t heldPort = heldPort_;
    const char* oneShotAddress = deviceAddress_.c_str();
    const char* deadAddress = deadAddress_.c_str();

    const std::vector<ExportCall> calls = {
        {"IPSetIPAddr", 0, small, [] { return IPSetIPAddr(1, 2, 3); }},
        {"IPSearch", 1, small, [] { return IPSearch(0); }},
        {"ipConnectDevice", 0, small,
         [&] {
             sock = ipConnectDevice(heldAddress.c_str(), heldPort);
             return sock < 0 ? -1 : 0;
         }},
        {"IPComm", 0, small, [&] { return IPComm(5, comm.data(), 8, received, 0, sock); }},
        {"IPget", 0, small, [&] { return IPget(5, comm.data(), 8, received, sock); }},
        {"IPsend", 0, small, [&] { return IPsend(sendLength, send.data(), 10, 0, sock); }},
        {"iPonNet", 0, small, [&] { return iPonNet(0x105, presence, sock); }},
        {"ipCloseDevice", 0, small, [&] { return ipCloseDevice(sock); }},
        {"ipConnectDevice, refused", -1, small, [&] { return ipConnectDevice(deadAddress, 8000); }},
        {"IPGetData, reply 16", 0, small, [&] { return IPGetData(4, readCmd, 16, reply.data(), oneShotAddress); }},
        {"IPGetData, reply 4000", 0, small,
         [&] { return IPGetData(4, bigReadCmd, 4000, reply.data(), oneShotAddress); }},
        {"IPGetData, refused", 1, small, [&] { return IPGetData(4, readCmd, 16, reply.data(), deadAddress); }},
        {"IPSendData, data 10", 0, small, [&] { return IPSendData(4, writeCmd, 10, writeData, oneShotAddress); }},
        {"IPSendData, refused", 1, small, [&] { return IPSendData(4, writeCmd, 10, writeData, deadAddress); }},
        {"IPsendBlack, one entry", 0, listBlock, [&] { return IPsendBlack(7, 1, oneEntry.data(), oneShotAddress); }},
        {"IPsendBlack, bitmap to 150", 0, listBlock,
         [&] { return IPsendBlack(7, bitmapCount, bitmapEntries.data(), oneShotAddress); }},
        {"IPsendBlack, refused", 1, listBlock, [&] { return IPsendBlack(7, 1, oneEntry.data(), deadAddress); }},
    };

    // The first pass also pays for the loader binding each symbol on first
    // use; the second is the export alone. Both must stay off the heap.
    std::printf("peak stack per export, bytes above the probe thread's own %zu (first call / later calls)\n",
                baseline);
    std::vector<Probe> first;
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const ExportCall& s = calls[i];
            SCOPED_TRACE(std::string(s.name) + (pass ? ", later call" : ", first call"));
            const Probe p = probe(s.call);
            EXPECT_EQ(p.result, s.expected);
            EXPECT_EQ(p.allocations, 0);
            const std::size_t used = p.stackBytes > baseline ? p.stackBytes - baseline : 0;
            EXPECT_LE(used, s.stackLimit);
            if (pass == 0) {
                first.push_back(p);
            } else {
                const std::size_t cold = first[i].stackBytes > baseline ? first[i].stackBytes - baseline : 0;
                std::printf("  %-28s %6zu / %6zu\n", s.name, cold, used);
            }
        }
    }
}

}  // namespace
