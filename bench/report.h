// What the loopback benchmarks share: options, clocks, percentiles, and the
// one report writer (a table on stdout, the same rows as JSON for plot.py).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace morlune::bench {

using Clock = std::chrono::steady_clock;

inline double microsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The q-th percentile (0..100) by the nearest-rank rule; 0 for no samples.
inline double percentile(std::vector<double> samples, double q) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<std::size_t>(q / 100.0 * static_cast<double>(samples.size()) + 0.999999);
    return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

// --name=value options; the default when absent.
inline std::string option(int argc, char** argv, const char* name, const std::string& fallback) {
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
    return fallback;
}

inline long optionNumber(int argc, char** argv, const char* name, long fallback) {
    return std::strtol(option(argc, argv, name, std::to_string(fallback)).c_str(), nullptr, 10);
}

inline std::vector<long> optionList(int argc, char** argv, const char* name, const std::string& fallback) {
    std::vector<long> values;
    const std::string text = option(argc, argv, name, fallback);
    for (const char* p = text.c_str(); *p;) {
        char* end = nullptr;
        values.push_back(std::strtol(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p) break;
    }
    return values;
}

// A table of figures: each row printed as it comes, all of them written as
// JSON at the end ({fields..., rowsKey: [{key: value, ...}, ...]}).
class Report {
public:
    struct Column {
        const char* key;      // in the JSON
        const char* heading;  // on stdout
        int width;
        int precision = 0;    // digits after the point, for fractional figures
    };
    using Value = std::variant<double, long long, std::string>;

    // Prints the title and the headings.
    Report(std::string title, std::vector<Column> columns);
    // One value per column, in their order.
    void add(std::vector<Value> row);
    // Figures written beside the rows in the JSON, under "series": {name: [...]}.
    void series(std::string name, std::vector<double> values);
    // Nothing to do for an empty path; false when the file cannot be written.
    bool write(const std::string& path, const std::string& rowsKey,
               const std::vector<std::pair<std::string, std::string>>& fields = {}) const;

private:
    std::vector<Column> columns_;
    std::vector<std::vector<Value>> rows_;
    std::vector<std::pair<std::string, std::vector<double>>> series_;
};

}  // namespace morlune::bench
