/*
 * Draws an estimated progress bar on standard error from a background thread while a long library
 * call runs. The constructor starts the thread only on a terminal and for an estimate of at least
 * 1.5 s. run redraws every 200 ms until the destructor sets stopping_ under the mutex, wakes the
 * thread, joins it and erases the line.
 */
#include "progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "system.h"

namespace morlune::cli {

namespace {

std::string seconds(std::int64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    return text;
}

}  // namespace

Progress::Progress(std::string label, Estimate estimate) : label_(std::move(label)), estimate_(estimate) {
    if (!stderrIsTerminal() || estimate_.pacingMs + estimate_.waitMs < 1500) return;
    thread_ = std::thread([this] { run(); });
}

Progress::~Progress() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_one();
    thread_.join();
    std::fputs("\r\033[K", stderr);  // leave the terminal line clean
    std::fflush(stderr);
}

std::string Progress::line(const std::string& label, Estimate estimate, std::int64_t elapsedMs) {
    constexpr int width = 24;
    // At least 1, so a zero pacing estimate cannot divide by zero.
    const std::int64_t pacing = std::max<std::int64_t>(estimate.pacingMs, 1);
    const std::int64_t done = std::min(elapsedMs, pacing);
    // E.g. width 24, pacing 6000 ms, elapsed 1500 ms: done is 1500, so 6 '#' and 18 '.'; past the
    // pacing the bar stays full.
    const int filled = static_cast<int>(done * width / pacing);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(width, '.');
    std::string text = label + " [" + bar + "] " + seconds(elapsedMs) + " of about " + seconds(estimate.pacingMs);
    if (elapsedMs >= estimate.pacingMs && estimate.waitMs > 0)
        text += ", waiting up to " + seconds(estimate.waitMs) + " for the answer";
    text += " (estimated)";
    return text;
}

void Progress::run() {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        std::fprintf(stderr, "\r\033[K%s", line(label_, estimate_, elapsed.count()).c_str());
        std::fflush(stderr);
        // Wakes early when the destructor signals, so shutdown need not wait out the 200 ms.
        stop_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; });
    }
}

}  // namespace morlune::cli
