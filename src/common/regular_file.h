// Reading a file the program keeps (settings, automation, states, sessions) without ever
// blocking on it: a FIFO, a device or a directory put at its path is refused, not read,
// so that it cannot hang the start.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace x10 {

struct RegularFileReading {
    enum class Kind { Read, Missing, Refused } kind = Kind::Missing;
    std::string bytes;    // Read: the whole file
    std::string problem;  // Refused: "is not a regular file", "is larger than N bytes", "cannot be read: ..."
};

// The whole file at `path`, at most `maxBytes` of it.
RegularFileReading ReadRegularFile(const std::string& path, size_t maxBytes);

// Why what is at `path` must not be opened by a reader that would block on it (not a
// regular file); none when it is one or nothing is there.
std::optional<std::string> NotARegularFile(const std::string& path);

}  // namespace x10
