// A lock file is made by the run that takes the lock and removed by it, still holding the lock, when it is done with
// the stream; a run killed leaves it behind, unlocked, for the next to take.
#include "exact/storage/stream_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/messages.h"
#include "exact/residue/exact_count.h"

namespace magic_series {

namespace {

flock wholeFile(short type)
{
    flock range{};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;  // to the end, however long
    return range;
}

bool locksUnsupported(int error)
{
    return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

}  // namespace

std::string pieceLockName(long group, int largestOrder, int dimension, CountMethod method)
{
    std::string name = ".lock.";
    name += dimensionPrefix(dimension);
    name += methodName(method);
    name += "-group-" + std::to_string(group) + "-to-" + std::to_string(largestOrder);
    return name;
}

StreamLockState lockStream(const std::string& folder, const std::string& lockName, Descriptor& lock)
{
    const std::string path = folder + "/" + lockName;
    for (;;) {
        Descriptor file{open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666)};
        if (file.fd < 0) {
            failSystem("cannot make lock file", path, errno);
        }
        flock range = wholeFile(F_WRLCK);
        if (fcntl(file.fd, F_OFD_SETLK, &range) != 0) {
            const int error = errno;
            if (error == EAGAIN || error == EACCES) {
                return StreamLockState::busy;
            }
            if (locksUnsupported(error)) {
                unlink(path.c_str());
                return StreamLockState::unsupported;
            }
            failSystem("cannot lock", path, error);
        }
        // The run that held it before removes the file when it is done: the lock counts only on the file the name
        // still leads to.
        struct stat locked {};
        struct stat named {};
        if (fstat(file.fd, &locked) == 0 && stat(path.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
            locked.st_ino == named.st_ino) {
            std::swap(lock.fd, file.fd);
            return StreamLockState::held;
        }
    }
}

void unlockStream(const std::string& folder, const std::string& lockName, Descriptor& lock)
{
    if (lock.fd >= 0) {
        unlink((folder + "/" + lockName).c_str());
        close(lock.fd);
        lock.fd = -1;
    }
}

bool streamIsLocked(const std::string& folder, const std::string& lockName)
{
    const Descriptor file{open((folder + "/" + lockName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    flock range = wholeFile(F_WRLCK);
    return file.fd >= 0 && fcntl(file.fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

}  // namespace magic_series
