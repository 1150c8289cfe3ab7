/*
 * Reads a whole file only when the opened object is a regular file within a size limit, and sorts
 * the result into read, missing or refused. ReadRegularFile checks type and size on the same
 * descriptor it reads from. Its buffer reaches one byte past the limit, so a file that grew since
 * the check is caught. NotARegularFile answers only the type question for a path, by stat.
 */
#include "common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace x10 {
namespace {

constexpr const char* kNotRegular = "is not a regular file";

std::string cannotRead(int code)
{
    return std::string("cannot be read: ") + std::strerror(code);
}

}  // namespace

RegularFileReading ReadRegularFile(const std::string& path, size_t maxBytes)
{
    RegularFileReading reading;
    // Without blocking: opening a FIFO for reading would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is not a problem: kind stays Missing and problem stays empty.
        if (errno != ENOENT) {
            reading.kind = RegularFileReading::Kind::Refused;
            reading.problem = cannotRead(errno);
        }
        return reading;
    }
    reading.kind = RegularFileReading::Kind::Refused;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        reading.problem = cannotRead(errno);
    } else if (!S_ISREG(info.st_mode)) {
        reading.problem = kNotRegular;
    } else if (static_cast<unsigned long long>(info.st_size) > maxBytes) {
        reading.problem = "is larger than " + std::to_string(maxBytes) + " bytes";
    } else {
        // One byte more than allowed tells a file that grew meanwhile.
        std::string bytes(static_cast<size_t>(info.st_size) + 1, '\0');
        size_t got = 0;
        for (;;) {
            if (got == bytes.size()) {
                if (bytes.size() > maxBytes)
                    break;
                // Example with st_size 10 and maxBytes 100: the buffer of 11 fills, then grows to
                // 22, 44, 88 and finally 101. Filling all 101 bytes ends the loop and reports the
                // file as too large.
                bytes.resize(std::min(bytes.size() * 2, maxBytes + 1));
            }
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                reading.problem = cannotRead(errno);
                break;
            }
            if (n == 0)
                break;
            got += static_cast<size_t>(n);
        }
        if (reading.problem.empty() && got > maxBytes) {
            reading.problem = "is larger than " + std::to_string(maxBytes) + " bytes";
        } else if (reading.problem.empty()) {
            bytes.resize(got);
            reading.kind = RegularFileReading::Kind::Read;
            reading.bytes = std::move(bytes);
        }
    }
    ::close(fd);
    return reading;
}

std::optional<std::string> NotARegularFile(const std::string& path)
{
    struct stat info {};
    // A failed stat, as for a missing path, gives none.
    if (::stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode))
        return std::nullopt;
    return std::string(kNotRegular);
}

}  // namespace x10
