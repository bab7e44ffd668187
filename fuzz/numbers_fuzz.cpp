// Numbers files on any text, read whole and again in pieces cut where the
// input says: the same numbers, counts and refusal either way, a refusal's
// line within the text, and counts that agree with the set (every number
// named is in it once or counted as a repeat).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>

#include "fuzz_require.h"
#include "morlune_kit/numbers.h"

namespace {

struct Read {
    bool ok;
    std::string problem;
    std::uint64_t line;
    std::uint64_t given;
    std::uint64_t repeats;
    std::vector<std::uint32_t> numbers;
};

Read readIn(const std::string& text, std::size_t piece) {
    morlune::kit::NumberSet set;
    morlune::kit::NumberReader reader(set);
    bool ok = true;
    for (std::size_t at = 0; ok && at < text.size(); at += piece)
        ok = reader.read(std::string_view(text).substr(at, piece));
    ok = ok && reader.finish();
    return {ok, reader.problem(), reader.problemLine(), reader.given(), reader.repeats(), set.ascending()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::size_t piece = in.ConsumeIntegralInRange<std::size_t>(1, 64);
    const std::string text = in.ConsumeRemainingBytesAsString();

    const Read whole = readIn(text, text.size() + 1);
    const Read pieces = readIn(text, piece);
    fuzzing::require(whole.ok == pieces.ok && whole.problem == pieces.problem && whole.line == pieces.line,
                     "the refusal depends on where the text was cut");
    fuzzing::require(whole.given == pieces.given && whole.repeats == pieces.repeats &&
                         whole.numbers == pieces.numbers,
                     "the numbers depend on where the text was cut");
    if (!whole.ok) {
        const auto lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
        fuzzing::require(!whole.problem.empty() && whole.line >= 1 && whole.line <= lines, "refused off the text");
        return 0;
    }
    fuzzing::require(whole.given - whole.repeats == whole.numbers.size(), "counts disagree with the set");
    return 0;
}
