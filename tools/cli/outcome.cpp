/*
 * Fills and reads an Outcome's ordered field list and builds the client's refusal for a bad typed
 * value. set keeps each name once, so setting a name again overwrites it where it first appeared.
 * text and shown turn values back into strings for lookup and display.
 */
#include "outcome.h"

#include "morlune_kit/values.h"

namespace morlune::cli {

void Outcome::set(const std::string& name, Value value) {
    for (auto& field : fields) {
        if (field.first == name) {
            field.second = std::move(value);
            return;
        }
    }
    fields.emplace_back(name, std::move(value));
}

std::string Outcome::text(const std::string& name) const {
    // A linear search; a field of that name holding an integer or a bool counts as absent and
    // gives "".
    for (const auto& field : fields)
        if (field.first == name && std::holds_alternative<std::string>(field.second))
            return std::get<std::string>(field.second);
    return {};
}

std::string shown(const Outcome::Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
    // Neither a string nor a bool, so the variant holds the int64 and std::get cannot throw.
    return std::to_string(std::get<std::int64_t>(value));
}

void showResultOne(Outcome& outcome, FailedCall cause) {
    outcome.set("connection", connectionWord(cause));
    outcome.set("cause", causeMessage(cause));
}

Refusal valueRefusal(const std::string& option, const std::string& text, const std::string& problem,
                     const std::string& expected) {
    Refusal refusal(option + ": " + kit::quoted(text) + ": " + problem + "; expected " + expected);
    refusal.option = option;
    refusal.expected = expected;
    return refusal;
}

}  // namespace morlune::cli
