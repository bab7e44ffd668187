// The client's input files ("-": standard input). Every way a file can fail
// ends in a Refusal that names the option and the file: exit 66 when it
// cannot be read (missing, a directory, a read error, too large), exit 64
// with the line when its text does not parse.
#pragma once

#include <cstddef>
#include <string>

#include "morlune_kit/numbers.h"
#include "outcome.h"

namespace morlune::cli {

// A file's raw bytes, refused when there are more than `most` (`limit` says
// why that is the most); a regular file's come with room for one more byte,
// the checksum's.
Bytes readDataFile(const std::string& option, const std::string& path, std::size_t most,
                   const std::string& limit = "the most one call can send");

// Feeds a numbers file to `reader` piece by piece, in fixed memory whatever
// its size, to its end.
void readNumbersFile(const std::string& option, const std::string& path, kit::NumberReader& reader);

}  // namespace morlune::cli
