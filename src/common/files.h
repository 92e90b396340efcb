// Files written and read through their descriptors, whole, where a short write must be an error and not a file cut
// short without a word; the one-line errors that name them; and the checksum line that ends a checksummed file.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace magic_series {

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int opened) : fd(opened) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// Writes all `count` bytes. False, with errno (ENOSPC for a write that took nothing), when it could not.
inline bool writeAll(int fd, const void* bytes, std::size_t count)
{
    const auto* at = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t now = write(fd, at, count);
        if (now < 0 && errno == EINTR) {
            continue;
        }
        if (now <= 0) {
            if (now == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        at += now;
        count -= static_cast<std::size_t>(now);
    }
    return true;
}

// Reads exactly `count` bytes. False when the file ends first or a read fails.
inline bool readAll(int fd, void* bytes, std::size_t count)
{
    auto* at = static_cast<char*>(bytes);
    while (count > 0) {
        const ssize_t now = read(fd, at, count);
        if (now < 0 && errno == EINTR) {
            continue;
        }
        if (now <= 0) {
            return false;
        }
        at += now;
        count -= static_cast<std::size_t>(now);
    }
    return true;
}

// What went wrong with a file, in one line that names it.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws "WHAT PATH: the system's reason" as a FileError, the path shown as shownArgument shows it.
[[noreturn]] void failSystem(const std::string& what, const std::string& path, int error);

// "crc32 5e0c1a7f" and a newline: the last line of a checksummed file, for a CRC-32 of all before it.
std::string checksumLine(std::uint32_t crc);

}  // namespace magic_series
