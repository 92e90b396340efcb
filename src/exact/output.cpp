// Standard output written a whole text at a time, and the program's one-line messages.
#include "exact/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/shown_text.h"

namespace magic_series {

void complain(const std::string& text)
{
    std::fprintf(stderr, "magic-series-exact: %s\n", text.c_str());
}

bool writeWhole(const std::string& text)
{
    // Where the file ended before this text. On a file opened for appending, the offset means nothing until the
    // first write has moved it to the end, so it is the file's size.
    struct stat status {};
    const bool regularFile = fstat(STDOUT_FILENO, &status) == 0 && S_ISREG(status.st_mode);
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    const off_t start = !regularFile                       ? -1
                        : flags >= 0 && (flags & O_APPEND) ? status.st_size
                                                           : lseek(STDOUT_FILENO, 0, SEEK_CUR);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t now = write(STDOUT_FILENO, text.data() + written, text.size() - written);
        if (now < 0 && errno == EINTR) {
            continue;
        }
        if (now <= 0) {
            const int error = now < 0 ? errno : ENOSPC;
            if (written > 0 && start >= 0) {
                (void)!ftruncate(STDOUT_FILENO, start);
            }
            errno = error;
            return false;
        }
        written += static_cast<std::size_t>(now);
    }
    return true;
}

bool openOutputFile(const std::string& path, std::string& error)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0 || (fd != STDOUT_FILENO && dup2(fd, STDOUT_FILENO) < 0)) {
        error = "cannot open output file " + shownArgument(path) + ": " + std::strerror(errno);
        return false;
    }
    if (fd != STDOUT_FILENO) {
        close(fd);
    }
    return true;
}

bool finishOutputFile(std::string& error)
{
    struct stat status {};
    if (fstat(STDOUT_FILENO, &status) == 0 && S_ISREG(status.st_mode) && fsync(STDOUT_FILENO) != 0) {
        error = std::string("cannot write the counts: ") + std::strerror(errno);
        return false;
    }
    return true;
}

std::string counted(long number, const char* one, const char* several)
{
    return std::to_string(number) + " " + (number == 1 ? one : several);
}

}  // namespace magic_series
