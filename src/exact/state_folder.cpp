// A group's file is plain text, versioned in its first line and read back strictly:
//
//     magic-series-exact group 1
//     order 300
//     group 4 of 13
//     primes 1073741789 1073741783 ...
//     residues 187237 90210 ...
//
// Files are written once, under a temporary name, flushed, and then linked to their own name, so a reader sees
// either the whole file or none; a process killed mid-write leaves only its hidden temporary file behind.
#include "exact/state_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace magic_series {

namespace {

const std::string firstLine = "magic-series-exact group 1";

// A group file is a few hundred bytes; anything much longer is not one.
constexpr std::size_t largestGroupFile = 64 * 1024;

std::string systemError(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

bool writeAll(int fd, const std::string& text)
{
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t now = write(fd, text.data() + written, text.size() - written);
        if (now < 0 && errno == EINTR) {
            continue;
        }
        if (now <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(now);
    }
    return true;
}

// The file's text, or an error naming it.
std::string readWholeFile(const std::string& path, bool& exists)
{
    Descriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    exists = file.fd >= 0 || errno != ENOENT;
    if (file.fd < 0) {
        if (!exists) {
            return "";
        }
        throw StateError(systemError("cannot read state file", path));
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(file.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw StateError(systemError("cannot read state file", path));
        }
        if (got == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > largestGroupFile) {
            throw StateError("state file " + path + " is not a group file: it is far too long");
        }
    }
}

// Reads the file's lines one by one, each against what it must say.
struct LineReader {
    std::string_view rest;
    const std::string& path;

    [[noreturn]] void fail(const std::string& why) const
    {
        throw StateError("state file " + path + " " + why);
    }

    std::string_view nextLine()
    {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) {
            fail("is cut short");
        }
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        return line;
    }

    // The line's numbers after its label, which must be exactly `count` of them.
    std::vector<long long> numbers(std::string_view label, std::size_t count)
    {
        std::string_view line = nextLine();
        if (line.substr(0, label.size()) != label) {
            fail("is damaged: expected a line starting '" + std::string(label) + "'");
        }
        line.remove_prefix(label.size());
        std::vector<long long> values;
        while (!line.empty()) {
            if (line[0] != ' ') {
                fail("is damaged in its '" + std::string(label) + "' line");
            }
            line.remove_prefix(1);
            long long value = 0;
            const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
            if (error != std::errc() || end == line.data() || value < 0) {
                fail("is damaged in its '" + std::string(label) + "' line");
            }
            line.remove_prefix(static_cast<std::size_t>(end - line.data()));
            values.push_back(value);
        }
        if (values.size() != count) {
            fail("is damaged: its '" + std::string(label) + "' line has " + std::to_string(values.size()) +
                 " numbers, not " + std::to_string(count));
        }
        return values;
    }
};

std::string groupFileText(const OrderPlan& plan, long group, const std::vector<std::uint32_t>& residues)
{
    const PrimeGroup primes = primeGroup(plan, group);
    std::string text = firstLine + "\norder " + std::to_string(plan.order) + "\ngroup " + std::to_string(group) +
                       " of " + std::to_string(groupCount(plan)) + "\nprimes";
    for (std::size_t j = primes.first; j < primes.first + static_cast<std::size_t>(primes.size); ++j) {
        text += ' ';
        text += std::to_string(plan.primes[j]);
    }
    text += "\nresidues";
    for (std::size_t j = primes.first; j < primes.first + static_cast<std::size_t>(primes.size); ++j) {
        text += ' ';
        text += std::to_string(residues[j]);
    }
    return text + "\n";
}

}  // namespace

void prepareStateFolder(const std::string& folder)
{
    if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        throw StateError(systemError("cannot make state folder", folder));
    }
    struct stat status {};
    if (stat(folder.c_str(), &status) != 0) {
        throw StateError(systemError("cannot use state folder", folder));
    }
    if (!S_ISDIR(status.st_mode)) {
        errno = ENOTDIR;
        throw StateError(systemError("cannot use state folder", folder));
    }
    // Found out now rather than after the first group's hours of work.
    std::string probe = folder + "/.probe-XXXXXX";
    const int fd = mkstemp(probe.data());
    if (fd < 0) {
        throw StateError(systemError("cannot write to state folder", folder));
    }
    close(fd);
    unlink(probe.c_str());
}

std::string groupFilePath(const std::string& folder, int order, long group)
{
    return folder + "/order-" + std::to_string(order) + "-group-" + std::to_string(group) + ".txt";
}

void readFinishedGroups(const std::string& folder, OrderProgress& order)
{
    const OrderPlan& plan = order.plan;
    for (long group = 0; group < groupCount(plan); ++group) {
        const std::string path = groupFilePath(folder, plan.order, group);
        bool exists = false;
        const std::string text = readWholeFile(path, exists);
        if (!exists) {
            continue;
        }
        LineReader reader{text, path};
        if (reader.nextLine() != firstLine) {
            reader.fail("is not a group file of this program (its first line is not '" + firstLine + "')");
        }
        if (reader.numbers("order", 1)[0] != plan.order) {
            reader.fail("belongs to another order");
        }
        const std::string place = "group " + std::to_string(group) + " of " + std::to_string(groupCount(plan));
        if (reader.nextLine() != place) {
            reader.fail("does not belong here: its third line should be '" + place + "'");
        }
        const PrimeGroup expected = primeGroup(plan, group);
        const auto size = static_cast<std::size_t>(expected.size);
        const std::vector<long long> primes = reader.numbers("primes", size);
        const std::vector<long long> residues = reader.numbers("residues", size);
        if (!reader.rest.empty()) {
            reader.fail("is damaged: it goes on after its residues");
        }
        for (std::size_t l = 0; l < size; ++l) {
            const std::uint32_t prime = plan.primes[expected.first + l];
            if (primes[l] != prime) {
                reader.fail("belongs to other primes than this group's");
            }
            if (residues[l] >= prime) {
                reader.fail("is damaged: a residue is not below its prime");
            }
        }
        for (std::size_t l = 0; l < size; ++l) {
            order.residues[expected.first + l] = static_cast<std::uint32_t>(residues[l]);
        }
        order.known[static_cast<std::size_t>(group)] = 1;
    }
}

void writeFinishedGroup(const std::string& folder,
                        const OrderPlan& plan,
                        long group,
                        const std::vector<std::uint32_t>& residues)
{
    const std::string path = groupFilePath(folder, plan.order, group);
    std::string temporary =
        folder + "/.order-" + std::to_string(plan.order) + "-group-" + std::to_string(group) + ".txt.XXXXXX";
    Descriptor file{mkstemp(temporary.data())};
    if (file.fd < 0) {
        throw StateError(systemError("cannot write state file", path));
    }
    const bool written = writeAll(file.fd, groupFileText(plan, group, residues)) && fsync(file.fd) == 0;
    const int writeError = errno;
    close(file.fd);
    file.fd = -1;
    // link, unlike rename, never replaces a file of that name: one written meanwhile by another process stays.
    const bool named = written && (link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST);
    const int nameError = errno;
    unlink(temporary.c_str());
    if (!named) {
        errno = written ? nameError : writeError;
        throw StateError(systemError("cannot write state file", path));
    }
    Descriptor directory{open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (directory.fd >= 0) {
        fsync(directory.fd);  // the new name survives a crash of the machine, not only of the process
    }
}

}  // namespace magic_series
