/*
 * Writes the bytes to a mkstemp temporary beside the target, syncs it, closes it and renames it
 * over the target. The first failure's errno is kept, and the temporary is removed before the
 * exception is thrown.
 */
#include "common/atomic_file.h"

#include "common/errors.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace x10 {

void WriteFileAtomically(const std::string& path, const std::string& bytes)
{
    // mkstemp makes the new file readable by the owner only.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        throw Exception("Cannot write " + path + ": " + std::strerror(errno));
    int error = 0;
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (error == 0 && left > 0) {
        const ssize_t written = ::write(fd, data, left);
        // An interrupted write is retried; a write of zero bytes is taken as EIO, so the loop
        // cannot spin.
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            error = written < 0 ? errno : EIO;
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    // The descriptor is always closed, but a close failure only counts when nothing failed before
    // it.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && std::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        throw Exception("Cannot write " + path + ": " + std::strerror(error));
    }
}

}  // namespace x10
