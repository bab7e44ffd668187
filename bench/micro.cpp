// Micro-benchmarks of the pure frame and list rules: what they cost on their
// own, without any socket.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "link/link.h"
#include "morlune_kit/lists.h"
#include "oneshot/listcode.h"

namespace {

using namespace morlune;

// Entries from numbers by the device-side kit.
std::vector<std::uint8_t> entriesFor(const std::vector<std::uint32_t>& numbers) { return kit::listEntries(numbers); }

// Multiples of step up to last, with last appended when not already there: last 10, step 4 gives
// 4, 8, 10; a step above last gives only last.
std::vector<std::uint32_t> everyNumber(std::int32_t last, std::int32_t step) {
    std::vector<std::uint32_t> numbers;
    for (std::int32_t n = step; n <= last; n += step) numbers.push_back(static_cast<std::uint32_t>(n));
    if (numbers.empty() || numbers.back() != static_cast<std::uint32_t>(last)) numbers.push_back(static_cast<std::uint32_t>(last));
    return numbers;
}

void checksum(benchmark::State& state) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(state.range(0)));
    // Fixed byte values make each run checksum the same input.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const auto length = static_cast<std::int32_t>(bytes.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes.data());
        benchmark::DoNotOptimize(morlune::checksum(bytes.data(), length));
    }
    // Reports throughput as the input length times the iterations.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(checksum)->Arg(5)->Arg(1000)->Arg(16 * 1024)->Arg(listBlockCapacity);

// The largest list: every number from 1 to 130000 (the cap), and a sparse one
// with the same extent; the encoder walks the whole extent either way.
void bitmapEncoding(benchmark::State& state) {
    // Step 1 gives every number up to the cap, step 130 every 130th, and step 130000 only the
    // last, so the entry count varies while the extent does not.
    const auto entries = entriesFor(everyNumber(listExtentCap, static_cast<std::int32_t>(state.range(0))));
    const auto count = static_cast<std::int32_t>(entries.size() / listEntrySize);
    std::vector<std::uint8_t> block(listBlockCapacity);
    for (auto _ : state) {
        benchmark::DoNotOptimize(encodeBitmap(block.data(), entries.data(), count));
        benchmark::ClobberMemory();
    }
    state.counters["entries"] = count;
    // Iterations times the extent, as a rate inverted, gives the time spent per number of the
    // extent rather than per entry.
    state.counters["ns/number"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * listExtentCap,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(bitmapEncoding)->ArgName("step")->Arg(1)->Arg(130)->Arg(130000)->Unit(benchmark::kMicrosecond);

// The largest list completed as it goes out: encoding plus its frame checksum.
void bitmapBlock(benchmark::State& state) {
    const auto entries = entriesFor(everyNumber(listExtentCap, 1));
    const auto count = static_cast<std::int32_t>(entries.size() / listEntrySize);
    std::vector<std::uint8_t> block(listBlockCapacity);
    for (auto _ : state) {
        const std::int32_t length = encodeBitmap(block.data(), entries.data(), count);
        completeFrame(block.data(), length);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(bitmapBlock)->Unit(benchmark::kMicrosecond);

void singleEntry(benchmark::State& state) {
    std::uint8_t block[8];
    std::int32_t number = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(number);
        completeFrame(block, encodeSingle(block, number));
        benchmark::DoNotOptimize(block);
        // Numbers run 1 to listExtentCap and wrap: at the cap, cap % cap + 1 is 1 again.
        number = number % listExtentCap + 1;
    }
}
BENCHMARK(singleEntry);

void commandHeader(benchmark::State& state) {
    std::uint8_t header[headerLength];
    std::int32_t device = 0;
    for (auto _ : state) {
        // The device number changes each iteration so the header build cannot be hoisted out of
        // the loop.
        benchmark::DoNotOptimize(device);
        buildHeader(header, device++, 0xA5, 0, 0);
        benchmark::DoNotOptimize(header);
    }
}
BENCHMARK(commandHeader);

}  // namespace

BENCHMARK_MAIN();
