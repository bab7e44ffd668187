#include "outcome.h"

#include <fstream>
#include <iostream>
#include <iterator>

namespace morlune::cli {

int print(const Outcome& outcome, bool json) {
    nlohmann::ordered_json doc = outcome.fields;
    std::string last;
    int status = 0;
    if (outcome.result) {
        status = exitStatusOf(*outcome.result);
        const std::string message = resultMessage(outcome.operation, *outcome.result);
        doc["result"] = *outcome.result;
        doc["message"] = message;
        last = "result " + std::to_string(*outcome.result) + ": " + message;
    } else {
        status = exitNotConnected;
        const std::string message = "ipConnectDevice returned -1: " + resultMessage(Operation::connect, -1);
        doc["connected"] = false;
        doc["result"] = nullptr;
        doc["message"] = message;
        last = message;
    }
    doc["exit"] = status;
    if (json) {
        std::cout << doc.dump() << '\n';
        return status;
    }
    for (const auto& item : outcome.fields.items()) {
        if (item.key() == "command") continue;
        std::cout << item.key() << ": " << (item.value().is_string() ? item.value().get<std::string>() : item.value().dump())
                  << '\n';
    }
    std::cout << last << '\n';
    return status;
}

Bytes hexOption(const char* option, const std::string& text) {
    try {
        return kit::parseHex(text);
    } catch (const std::invalid_argument& refused) {
        throw UsageError(std::string(option) + ": " + refused.what());
    }
}

std::string readInput(const std::string& path) {
    if (path == "-") return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError("cannot read " + path, exitNoInput);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace morlune::cli
