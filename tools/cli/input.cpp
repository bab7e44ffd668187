/*
 * Opens the client's input files, or standard input for "-", and reads them in 64 KiB pieces,
 * turning every failure into a Refusal with exitNoInput through unreadable. readDataFile collects
 * raw bytes up to a cap, checking a regular file's size before reading and the running total after
 * each piece. readNumbersFile streams the pieces into a NumberReader, then calls its finish, and
 * turns the reader's problem into a Refusal that carries the line.
 */
#include "input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "system.h"

namespace morlune::cli {

namespace {

std::string named(const std::string& path) { return path == "-" ? std::string("standard input") : path; }

[[noreturn]] void unreadable(const std::string& option, const std::string& path, const std::string& why) {
    Refusal refusal(option + ": cannot read " + named(path) + ": " + why, exitNoInput);
    refusal.option = option;
    throw refusal;
}

struct Closer {
    void operator()(std::FILE* file) const {
        // Standard input is handed out by open but not owned, so it is left open; every other file
        // is closed when its File goes.
        if (file != stdin) std::fclose(file);
    }
};
using File = std::unique_ptr<std::FILE, Closer>;

// Opens a file for reading bytes, or refuses it before anything is read.
File open(const std::string& option, const std::string& path) {
    if (path == "-") {
        binaryStandardInput();
        return File(stdin);
    }
    std::error_code error;
    // The error_code overload does not throw: if the check itself fails, the path is not treated
    // as a directory and fopen decides.
    if (std::filesystem::is_directory(path, error)) unreadable(option, path, "it is a directory");
    // Cleared so a stale errno is not reported; when fopen leaves it at 0 the generic text is used
    // instead.
    errno = 0;
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) unreadable(option, path, errno != 0 ? std::strerror(errno) : "cannot open it");
    return file;
}

// Reads the next piece into `buffer`; 0 at the end. A read error refuses the
// file: what came before it is not used.
std::size_t nextPiece(std::FILE* file, const std::string& option, const std::string& path, char* buffer,
                      std::size_t size) {
    errno = 0;
    const std::size_t got = std::fread(buffer, 1, size, file);
    // Only a read that got nothing and set the error flag refuses; a short read with bytes returns
    // them, and the next call reports the error.
    if (got == 0 && std::ferror(file)) unreadable(option, path, errno != 0 ? std::strerror(errno) : "read error");
    return got;
}

constexpr std::size_t pieceSize = 64 * 1024;

}  // namespace

Bytes readDataFile(const std::string& option, const std::string& path, std::size_t most, const std::string& limit) {
    const auto tooLarge = [&] { unreadable(option, path, "more than " + std::to_string(most) + " bytes, " + limit); };
    const File file = open(option, path);
    Bytes bytes;
    std::error_code error;
    // Standard input, pipes and files whose size cannot be taken skip this early check and rely on
    // the per-piece check below.
    if (path != "-" && std::filesystem::is_regular_file(path, error)) {
        const auto size = std::filesystem::file_size(path, error);
        // With most 1000, a 1001-byte file is refused before any byte is read.
        if (!error && size > most) tooLarge();
        if (!error) bytes.reserve(static_cast<std::size_t>(size) + 1);  // and the checksum's byte
    }
    const auto piece = std::make_unique<char[]>(pieceSize);
    for (std::size_t got; (got = nextPiece(file.get(), option, path, piece.get(), pieceSize)) > 0;) {
        // Compares against the room left, so the sum cannot overflow and bytes never grows past
        // most: with most 100 and 90 held, a 20-byte piece is refused.
        if (got > most - bytes.size()) tooLarge();
        bytes.insert(bytes.end(), piece.get(), piece.get() + got);
    }
    return bytes;
}

void readNumbersFile(const std::string& option, const std::string& path, kit::NumberReader& reader) {
    const File file = open(option, path);
    const auto piece = std::make_unique<char[]>(pieceSize);
    bool read = true;
    for (std::size_t got; read && (got = nextPiece(file.get(), option, path, piece.get(), pieceSize)) > 0;)
        read = reader.read(std::string_view(piece.get(), got));
    // finish is reached only when every piece was accepted.
    if (read) read = reader.finish();
    if (read) return;
    // A failure from read or from finish ends here, with the reader's own line and message.
    Refusal refusal(option + ": " + named(path) + ", line " + std::to_string(reader.problemLine()) + ": " +
                    reader.problem());
    refusal.option = option;
    refusal.line = reader.problemLine();
    throw refusal;
}

}  // namespace morlune::cli
