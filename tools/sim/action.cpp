/*
 * Names each outcome for the JSON answers, and turns one byte message into Send actions that
 * deliver it in chosen piece sizes. When pieces are given, Pause actions of the given gap go
 * between them. The rvalue overload sends the whole buffer by move when no size would split it,
 * and otherwise falls back to the copying overload. Each piece carries a copy of the message's
 * Facts, numbered when there is more than one piece.
 */
#include "morlune_sim/action.h"

#include <algorithm>

namespace morlune::sim {

// Outcome::none, and any value the switch does not name, falls through to "none".
const char* outcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::answered: return "answered";
        case Outcome::taken: return "taken";
        case Outcome::refused: return "refused";
        case Outcome::silent: return "silent";
        case Outcome::closed: return "closed";
        case Outcome::none: break;
    }
    return "none";
}

void sendInPieces(Actions& out, const Bytes& bytes, const std::vector<std::size_t>& sizes, Millis gap,
                  const std::string& meaning, const Facts& facts, bool explain) {
    // Builds the list of piece lengths first. For example, 10 bytes with sizes {4, 0, 3} cut as
    // {4, 3}, and the 3 bytes left become a last piece: {4, 3, 3}.
    std::vector<std::size_t> cut;
    std::size_t left = bytes.size();
    for (const std::size_t piece : sizes) {
        if (left == 0) break;
        const std::size_t size = std::min(piece, left);
        // A zero size asks for nothing and is skipped, so it never makes an empty Send.
        if (size == 0) continue;
        cut.push_back(size);
        left -= size;
    }
    // Whatever the sizes did not cover goes in one last piece. Empty input yields a single empty
    // piece, so at least one Send is always pushed.
    if (left > 0 || cut.empty()) cut.push_back(left);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < cut.size(); ++i) {
        // The pause goes only between pieces, never before the first one, and is left out when the
        // gap is zero.
        if (i != 0 && gap.count() > 0) out.push_back(Pause{gap, WaitKind::gap});
        const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
        offset += cut[i];
        std::string what;
        // With explain false the Send's description stays empty.
        if (explain)
            what = cut.size() == 1 ? meaning
                                   : meaning + " (piece " + std::to_string(i + 1) + " of " +
                                         std::to_string(cut.size()) + ")";
        Facts piece = facts;
        // The piece number is 1-based, and piece and pieces are set only when the message is
        // split.
        if (cut.size() > 1) {
            piece.piece = i + 1;
            piece.pieces = cut.size();
        }
        out.push_back(Send{Bytes(from, from + static_cast<std::ptrdiff_t>(cut[i])), std::move(what), piece});
    }
}

void sendInPieces(Actions& out, Bytes&& bytes, const std::vector<std::size_t>& sizes, Millis gap,
                  const std::string& meaning, const Facts& facts, bool explain) {
    // Splitting is needed only if some size is non-zero and shorter than the message. With 6 bytes
    // and sizes {6, 0}, no size qualifies, so one Send takes the buffer without copying it.
    if (std::none_of(sizes.begin(), sizes.end(), [&](std::size_t size) { return size > 0 && size < bytes.size(); }))
        out.push_back(Send{std::move(bytes), explain ? meaning : std::string(), facts});
    else
        sendInPieces(out, bytes, sizes, gap, meaning, facts, explain);
}

}  // namespace morlune::sim
