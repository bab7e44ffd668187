/*
 * Report prints its title and headings when constructed. It prints each added row at once, in the
 * columns' widths, and keeps the row. write then puts the given fields, every kept row as an
 * object keyed by column, and any named series into one ordered JSON file.
 */
#include "report.h"

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

namespace morlune::bench {

Report::Report(std::string title, std::vector<Column> columns) : columns_(std::move(columns)) {
    std::printf("%s\n", title.c_str());
    for (std::size_t i = 0; i < columns_.size(); ++i)
        std::printf("%s%*s", i ? " | " : "", columns_[i].width, columns_[i].heading);
    std::printf("\n");
}

void Report::add(std::vector<Value> row) {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        const Column& column = columns_[i];
        // `at` throws when the row has fewer values than there are columns. Extra values are not
        // printed, but they are still stored.
        const Value& value = row.at(i);
        std::printf("%s", i ? " | " : "");
        if (const auto* number = std::get_if<double>(&value))
            std::printf("%*.*f", column.width, column.precision, *number);
        else if (const auto* count = std::get_if<long long>(&value))
            std::printf("%*lld", column.width, *count);
        else
            std::printf("%*s", column.width, std::get<std::string>(value).c_str());
    }
    std::printf("\n");
    // Flushing shows each row as soon as it is added, even when stdout goes to a pipe.
    std::fflush(stdout);
    rows_.push_back(std::move(row));
}

void Report::series(std::string name, std::vector<double> values) {
    series_.emplace_back(std::move(name), std::move(values));
}

bool Report::write(const std::string& path, const std::string& rowsKey,
                   const std::vector<std::pair<std::string, std::string>>& fields) const {
    if (path.empty()) return true;
    // ordered_json keeps insertion order, so the fields come first, then the rows, then the
    // series.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [key, value] : fields) out[key] = value;
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const std::vector<Value>& row : rows_) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        for (std::size_t i = 0; i < columns_.size(); ++i)
            std::visit([&](const auto& v) { entry[columns_[i].key] = v; }, row[i]);
        rows.push_back(std::move(entry));
    }
    out[rowsKey] = std::move(rows);
    if (!series_.empty()) {
        nlohmann::ordered_json series = nlohmann::ordered_json::object();
        for (const auto& [name, values] : series_) series[name] = values;
        out["series"] = std::move(series);
    }
    std::ofstream file(path);
    file << out.dump() << '\n';
    // The stream's state covers both a file that failed to open and a failed write.
    return static_cast<bool>(file);
}

}  // namespace morlune::bench
