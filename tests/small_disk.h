// A file system of a few MiB of the test's own, for runs that must meet a full disk: a tmpfs mounted in a mount
// namespace of its own, which only a holder process and the programs the test starts there see. The holder is told
// by the kernel to end if the test process dies, and is killed when the disk goes out of scope; the file system goes
// with it, and nothing is left mounted anywhere.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

inline constexpr const char* cannotStart = "small disk: ";

class SmallDisk {
public:
    // Mounts `bytes` of tmpfs at `mountPoint`, an empty folder that must exist.
    SmallDisk(const std::string& mountPoint, std::size_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Empty once the disk is mounted; else why it could not be (no root, no user namespaces).
    const std::string& problem() const
    {
        return problem_;
    }

    // A path on the disk as this process sees it, through the holder's view of the file system.
    std::string seen(const std::string& path) const;

    // Starts `program` with `arguments` where the disk is mounted, standard output to /dev/null and standard error to
    // `errors`, a file outside the disk. Where the machine does not let it in there, the child ends with status 127
    // and `errors` says why in a line that starts with cannotStart.
    pid_t start(const char* program, const std::vector<std::string>& arguments, const std::string& errors) const;

private:
    pid_t holder_ = -1;
    std::string problem_;
};
