// The program's one-line messages, and --output.
#include "exact/program/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/messages.h"
#include "common/whole_lines.h"

namespace magic_series {

// Sends the program's messages under its own name, puts a file in the place of standard output and
// syncs it at the end, and writes lists of numbers as ranges. openOutputFile and finishOutputFile
// share only descriptor 1, so the second takes no path and acts on whatever standard output is by
// then. isSameFile has to be asked before openOutputFile, which empties the file it opens.
void complain(const std::string& text)
{
    complainAs("magic-series-exact", text);
}

void refuse(const std::string& text)
{
    refuseAs("magic-series-exact", text);
}

bool openOutputFile(const std::string& path, std::string& error)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
    // With standard output closed at the start, open can itself return descriptor 1; then there is
    // nothing to duplicate, and closing it below would lose the output.
    if (fd < 0 || (fd != STDOUT_FILENO && dup2(fd, STDOUT_FILENO) < 0)) {
        error = "cannot open output file " + shownArgument(path) + ": " + std::strerror(errno);
        return false;
    }
    if (fd != STDOUT_FILENO) {
        close(fd);
    }
    return true;
}

bool isSameFile(const std::string& input, const std::string& output)
{
    struct stat inputStatus {};
    struct stat outputStatus {};
    const int read = input == "-" ? fstat(STDIN_FILENO, &inputStatus) : stat(input.c_str(), &inputStatus);
    // An output that does not exist yet fails stat and so counts as different. Only regular files
    // can match: /dev/null or a terminal may be both.
    return read == 0 && stat(output.c_str(), &outputStatus) == 0 && S_ISREG(inputStatus.st_mode) &&
           inputStatus.st_dev == outputStatus.st_dev && inputStatus.st_ino == outputStatus.st_ino;
}

bool finishOutputFile(std::string& error)
{
    struct stat status {};
    // Pipes and terminals are passed over, since fsync fails on them though nothing was lost.
    if (fstat(STDOUT_FILENO, &status) == 0 && S_ISREG(status.st_mode) && fsync(STDOUT_FILENO) != 0) {
        error = std::string("cannot write the counts: ") + std::strerror(errno);
        return false;
    }
    return true;
}

std::string ranges(const std::vector<long>& numbers, std::string_view separator)
{
    std::string text;
    // Each pass takes one run and jumps past it: 1, 2, 3, 5 gives "1-3,5".
    for (std::size_t i = 0; i < numbers.size();) {
        std::size_t end = i;
        while (end + 1 < numbers.size() && numbers[end + 1] == numbers[end] + 1) {
            ++end;
        }
        if (i > 0) {
            text += separator;
        }
        text += std::to_string(numbers[i]);
        if (end > i) {
            text += '-';
            text += std::to_string(numbers[end]);
        }
        i = end + 1;
    }
    return text;
}

}  // namespace magic_series
