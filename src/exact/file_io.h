// Files written and read through their descriptors, whole: for the state folder's files, where a short write must
// be an error and not a file cut short without a word.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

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

}  // namespace magic_series
