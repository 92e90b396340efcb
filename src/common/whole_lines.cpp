#include "common/whole_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace magic_series {

bool writeWholeLines(std::string_view lines)
{
    // Where the file ended before these lines. On a file opened for appending, the offset means nothing until the
    // first write has moved it to the end, so it is the file's size.
    struct stat status {};
    const bool regularFile = fstat(STDOUT_FILENO, &status) == 0 && S_ISREG(status.st_mode);
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    const off_t start = !regularFile                       ? -1
                        : flags >= 0 && (flags & O_APPEND) ? status.st_size
                                                           : lseek(STDOUT_FILENO, 0, SEEK_CUR);
    std::size_t written = 0;
    while (written < lines.size()) {
        const ssize_t now = write(STDOUT_FILENO, lines.data() + written, lines.size() - written);
        if (now < 0 && errno == EINTR) {
            continue;
        }
        if (now <= 0) {
            const int error = now < 0 ? errno : ENOSPC;
            if (start >= 0) {
                // Keep the whole lines that went out, and nothing of the line that was cut.
                const std::size_t lastEnd = lines.substr(0, written).rfind('\n');
                (void)!ftruncate(STDOUT_FILENO,
                                 start + (lastEnd == std::string_view::npos ? 0 : static_cast<off_t>(lastEnd + 1)));
            }
            errno = error;
            return false;
        }
        written += static_cast<std::size_t>(now);
    }
    return true;
}

}  // namespace magic_series
