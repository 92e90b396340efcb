// Standard output written a whole text at a time, and the program's one-line messages.
#include "exact/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

std::string counted(long number, const char* one, const char* several)
{
    return std::to_string(number) + " " + (number == 1 ? one : several);
}

}  // namespace magic_series
