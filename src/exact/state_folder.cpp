// A stream's file is plain text, versioned in its first line, checksummed in its last, and read back strictly:
//
//     magic-series-exact stream 3
//     group 4
//     primes 2147482873 2147482801 ...
//     order 299 of 13 residues 187237 90210 ...
//     order 300 of 13 residues 1442391 5520981 ...
//     part 3/10
//     crc32 5e0c1a7f
//
// named stream-group-4-to-300.v3.txt after its group and its largest order. The checksum is zlib's CRC-32 of every
// byte before its line; `part K/N` is the share of the work that the writing run did. Group g has the same primes
// for every order.
//
// Earlier versions kept one file an order and group (order-N-group-G.v2.txt, with `order`, `group G of K`,
// `primes` and `residues` lines); the first of them had neither the part nor the checksum line, and its last group
// of an odd number was cut into two halves of four primes (order-N-group-G.txt). Such files are still read.
//
// A file is made without a name where the system allows it (O_TMPFILE), written, flushed, and then linked to its
// name, so a reader sees it whole or not at all and a killed run leaves nothing behind. Elsewhere it is written
// under a hidden temporary name that says which process on which machine writes it, and linked from there; a later
// run on the same machine removes those whose process is gone.
#include "exact/state_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>

#include "common/shown_text.h"
#include "exact/file_io.h"
#include "exact/order_arguments.h"

namespace magic_series {

namespace {

constexpr std::string_view streamVersionLine = "magic-series-exact stream 3";
constexpr std::string_view versionLine = "magic-series-exact group 2";
constexpr std::string_view firstVersionLine = "magic-series-exact group 1";
constexpr std::string_view anyVersionLine = "magic-series-exact group ";
constexpr std::string_view checksumLabel = "crc32 ";

// A group file is a few hundred bytes; anything much longer is not one.
constexpr std::size_t largestGroupFile = 64 * 1024;

[[noreturn]] void failFile(const std::string& path, const std::string& why)
{
    throw StateError("state file " + shownArgument(path) + " " + why);
}

[[noreturn]] void failSystem(const std::string& what, const std::string& path, int error)
{
    throw StateError(what + " " + shownArgument(path) + ": " + std::strerror(error));
}

// The whole file, into `text`; false when nothing has that name. Anything but a regular file is an error, found
// without waiting: a FIFO's open or read would block for as long as nobody writes to it.
bool readStateFile(const std::string& path, std::string& text)
{
    Descriptor file{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0) {
        const int error = errno;
        struct stat link {};
        if (error == ENOENT && lstat(path.c_str(), &link) == 0) {
            failFile(path, "is a symbolic link that leads nowhere");
        }
        if (error == ENOENT) {
            return false;
        }
        failSystem("cannot read state file", path, error);
    }
    struct stat status {};
    if (fstat(file.fd, &status) != 0) {
        failSystem("cannot read state file", path, errno);
    }
    if (!S_ISREG(status.st_mode)) {
        failFile(path, "is not a regular file");
    }
    text.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(file.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            failSystem("cannot read state file", path, errno);
        }
        if (got == 0) {
            return true;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > largestGroupFile) {
            failFile(path, "is not a group file: it is far too long");
        }
    }
}

// Reads a number written as the program writes it (digits, no leading zero) from the front of `text`.
bool takeNumber(std::string_view& text, long& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    const auto length = static_cast<std::size_t>(end - text.data());
    if (error != std::errc() || length == 0 || (text[0] == '0' && length > 1) || value > (1L << 40)) {
        return false;
    }
    text.remove_prefix(length);
    return true;
}

bool takeText(std::string_view& text, std::string_view wanted)
{
    if (text.substr(0, wanted.size()) != wanted) {
        return false;
    }
    text.remove_prefix(wanted.size());
    return true;
}

// Reads a file's lines one by one, each against what it must say.
struct LineReader {
    std::string_view rest;
    const std::string& path;

    [[noreturn]] void fail(const std::string& why) const
    {
        failFile(path, why);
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

    // The line's numbers after its label, exactly `count` of them, each written as the program writes it: digits
    // only, without a sign or leading zeros.
    std::vector<std::uint64_t> numbers(std::string_view label, std::size_t count)
    {
        std::string_view line = nextLine();
        if (line.substr(0, label.size()) != label) {
            fail("is damaged: expected a line starting '" + std::string(label) + "'");
        }
        line.remove_prefix(label.size());
        std::vector<std::uint64_t> values;
        while (!line.empty()) {
            if (line[0] != ' ') {
                fail("is damaged in its '" + std::string(label) + "' line");
            }
            line.remove_prefix(1);
            std::uint64_t value = 0;
            const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
            const auto length = static_cast<std::size_t>(end - line.data());
            if (error != std::errc() || length == 0 || (line[0] == '0' && length > 1)) {
                fail("is damaged in its '" + std::string(label) + "' line");
            }
            line.remove_prefix(length);
            values.push_back(value);
        }
        if (values.size() != count) {
            fail("is damaged: its '" + std::string(label) + "' line has " + std::to_string(values.size()) +
                 " numbers, not " + std::to_string(count));
        }
        return values;
    }

    // The residues that follow the file's order, group and primes lines, checked against `primes` of `plan`.
    std::vector<std::uint32_t> groupResidues(const OrderPlan& plan, PrimeGroup primes, const std::string& place)
    {
        if (numbers("order", 1)[0] != static_cast<std::uint64_t>(plan.order)) {
            fail("belongs to another order");
        }
        if (nextLine() != place) {
            fail("does not belong here: its third line should be '" + place + "'");
        }
        const auto size = static_cast<std::size_t>(primes.size);
        const std::vector<std::uint64_t> filePrimes = numbers("primes", size);
        const std::vector<std::uint64_t> fileResidues = numbers("residues", size);
        std::vector<std::uint32_t> residues(size);
        for (std::size_t l = 0; l < size; ++l) {
            const std::uint32_t prime = plan.primes[primes.first + l];
            if (filePrimes[l] != prime) {
                fail("belongs to other primes than this group's");
            }
            if (fileResidues[l] >= prime) {
                fail("is damaged: a residue is not below its prime");
            }
            residues[l] = static_cast<std::uint32_t>(fileResidues[l]);
        }
        return residues;
    }
};

std::uint32_t checksum(std::string_view text)
{
    return static_cast<std::uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

std::string hexadecimal(std::uint32_t value)
{
    static const char digits[] = "0123456789abcdef";
    std::string text(8, '0');
    for (int d = 7; d >= 0; --d, value >>= 4) {
        text[static_cast<std::size_t>(d)] = digits[value & 0xf];
    }
    return text;
}

// The file's first line against `wanted`: another version of these files, or no such file at all, is an error.
void checkVersion(LineReader& reader, std::string_view wanted)
{
    const std::string_view first = reader.nextLine();
    if (first == wanted) {
        return;
    }
    if (first.substr(0, anyVersionLine.size()) == anyVersionLine) {
        reader.fail("is a group file of another version (its first line is '" + shownArgument(std::string(first)) +
                    "', not '" + std::string(wanted) + "')");
    }
    reader.fail("is not a group file of this program (its first line is not '" + std::string(wanted) + "')");
}

// The text of a checksummed file without its checksum line, once the checksum is found to match; `version` is
// the first line the file must have, for the error when there is no checksum line at all.
std::string_view checkedBody(const std::string& path, std::string_view text, std::string_view version)
{
    // The checksum first: a damaged file is reported as damaged, whatever its lines now say.
    if (text.empty() || text.back() != '\n') {
        failFile(path, "is cut short");
    }
    const std::size_t lastLineStart = text.rfind('\n', text.size() - 2) + 1;  // 0 when there is one line only
    const std::string_view lastLine = text.substr(lastLineStart, text.size() - 1 - lastLineStart);
    if (lastLine.substr(0, checksumLabel.size()) != checksumLabel) {
        LineReader reader{text, path};
        checkVersion(reader, version);
        failFile(path, "is cut short: it does not end in its checksum line");
    }
    const std::string_view body = text.substr(0, lastLineStart);
    if (lastLine.substr(checksumLabel.size()) != hexadecimal(checksum(body))) {
        failFile(path, "is damaged: its checksum does not match its contents");
    }
    return body;
}

// The last line of a file, "part K/N", as the program writes it: N is returned. Nothing may follow it.
int readPartLine(LineReader& reader)
{
    const std::string_view partLine = reader.nextLine();
    int part = 0;
    int shares = 0;
    const std::size_t slash = partLine.find('/');
    const auto readPart = [&](std::size_t from, std::size_t to, int& value) {
        const auto [end, error] = std::from_chars(partLine.data() + from, partLine.data() + to, value);
        return error == std::errc() && end == partLine.data() + to && value >= 1 && partLine[from] != '0';
    };
    if (partLine.substr(0, 5) != "part " || slash == std::string_view::npos || !readPart(5, slash, part) ||
        !readPart(slash + 1, partLine.size(), shares) || part > shares || shares > mostParts) {
        reader.fail("is damaged in its 'part' line");
    }
    if (!reader.rest.empty()) {
        reader.fail("is damaged: it goes on after its part line");
    }
    return shares;
}

// Group `group` of `plan` from a group file of the second version, whose whole text is `text`; `shares` gets the N
// of its part line.
std::vector<std::uint32_t>
parseGroupFile(const std::string& path, std::string_view text, const OrderPlan& plan, long group, int& shares)
{
    LineReader reader{checkedBody(path, text, versionLine), path};
    checkVersion(reader, versionLine);
    const std::string place = "group " + std::to_string(group) + " of " + std::to_string(groupCount(plan));
    std::vector<std::uint32_t> residues = reader.groupResidues(plan, primeGroup(plan, group), place);
    shares = readPartLine(reader);
    return residues;
}

// The groups of primes of each order, worked out once an order: a folder names the same orders again and again.
struct GroupCounts {
    std::map<int, long> known;
    long of(int order)
    {
        const auto found = known.find(order);
        return found != known.end() ? found->second : known[order] = groupCount(planOrder(order));
    }
};

// The primes of group `group`, the same for every order that has it.
std::vector<std::uint32_t> groupPrimes(long group)
{
    const std::vector<std::uint32_t> primes = largestPrimes(static_cast<std::size_t>(group + 1) * primesPerGroup);
    return {primes.end() - primesPerGroup, primes.end()};
}

// The orders and residues of group `group` in a stream file whose largest order is `largestOrder`, as its name
// says; `shares` gets the N of its part line.
std::map<int, std::vector<std::uint32_t>> parseStreamFile(
    const std::string& path, std::string_view text, long group, int largestOrder, GroupCounts& groupCounts, int& shares)
{
    LineReader reader{checkedBody(path, text, streamVersionLine), path};
    checkVersion(reader, streamVersionLine);
    if (reader.nextLine() != "group " + std::to_string(group)) {
        reader.fail("does not belong here: its second line should be 'group " + std::to_string(group) + "'");
    }
    const std::vector<std::uint32_t> primes = groupPrimes(group);
    const std::vector<std::uint64_t> filePrimes = reader.numbers("primes", primes.size());
    if (!std::equal(primes.begin(), primes.end(), filePrimes.begin())) {
        reader.fail("belongs to other primes than this group's");
    }
    std::map<int, std::vector<std::uint32_t>> orders;
    while (reader.rest.substr(0, 6) == "order ") {
        std::string_view line = reader.nextLine();
        line.remove_prefix(6);
        long order = -1;
        long groups = 0;
        const auto damaged = [&] {
            reader.fail("is damaged in its line of order " + std::to_string(order));
        };
        if (!takeNumber(line, order) || !takeText(line, " of ") || !takeNumber(line, groups) ||
            !takeText(line, " residues") || order > largestOrder ||
            (!orders.empty() && order <= orders.rbegin()->first)) {
            damaged();
        }
        const long planned = groupCounts.of(static_cast<int>(order));
        if (groups != planned || group >= groups) {
            reader.fail("does not belong here: order " + std::to_string(order) + " has " + std::to_string(planned) +
                        " groups of primes, numbered from 0, not " + std::to_string(groups));
        }
        std::vector<std::uint32_t> residues;
        while (takeText(line, " ")) {
            long residue = 0;
            if (!takeNumber(line, residue) || residues.size() == primes.size() ||
                residue >= static_cast<long>(primes[residues.size()])) {
                damaged();
            }
            residues.push_back(static_cast<std::uint32_t>(residue));
        }
        if (!line.empty() || residues.size() != primes.size()) {
            damaged();
        }
        orders[static_cast<int>(order)] = residues;
    }
    if (orders.empty() || orders.rbegin()->first != largestOrder) {
        reader.fail("does not belong here: its largest order should be " + std::to_string(largestOrder));
    }
    shares = readPartLine(reader);
    return orders;
}

std::string streamFileText(long group,
                           const std::map<int, std::vector<std::uint32_t>>& orders,
                           GroupCounts& groupCounts,
                           int share,
                           int shares)
{
    std::string text = std::string(streamVersionLine) + "\ngroup " + std::to_string(group) + "\nprimes";
    for (const std::uint32_t prime : groupPrimes(group)) {
        text.push_back(' ');
        text.append(std::to_string(prime));
    }
    text.push_back('\n');
    for (const auto& [order, residues] : orders) {
        text.append("order ").append(std::to_string(order)).append(" of ");
        text.append(std::to_string(groupCounts.of(order))).append(" residues");
        for (const std::uint32_t residue : residues) {
            text.push_back(' ');
            text.append(std::to_string(residue));
        }
        text.push_back('\n');
    }
    text.append("part ").append(std::to_string(share)).append("/").append(std::to_string(shares)).append("\n");
    return text + std::string(checksumLabel) + hexadecimal(checksum(text)) + "\n";
}

// The first version's plan: whole groups of eight until their product exceeded the bound, an odd number of them
// ending in two halves of four (halfGroup primes each). Its groups are today's first `eights`; today's group
// `wholeGroups` (if any more) was its last two.
constexpr int halfGroup = primesPerGroup / 2;

struct FirstVersionPlan {
    long eights = 0;
    long wholeGroups = 0;
    long groups = 0;
};

FirstVersionPlan firstVersionPlan(const OrderPlan& plan)
{
    const mpz_class bound = seriesBound(plan.order);
    mpz_class product = 1;
    FirstVersionPlan first;
    while (product <= bound) {
        const PrimeGroup primes = primeGroup(plan, first.eights);
        for (int l = 0; l < primes.size; ++l) {
            product *= plan.primes[primes.first + static_cast<std::size_t>(l)];
        }
        ++first.eights;
    }
    first.wholeGroups = first.eights % 2 == 0 ? first.eights : first.eights - 1;
    first.groups = first.eights % 2 == 0 ? first.eights : first.eights + 1;
    return first;
}

// Whether the names hold a file of the first version of order `order`, "order-N-group-G.txt".
bool hasFirstVersionFiles(const std::set<std::string>& names, int order)
{
    const std::string prefix = "order-" + std::to_string(order) + "-group-";
    for (auto name = names.lower_bound(prefix); name != names.end() && name->compare(0, prefix.size(), prefix) == 0;
         ++name) {
        if (readStateFileName(*name).kind == StateFileName::Kind::firstVersion) {
            return true;
        }
    }
    return false;
}

std::string firstVersionPath(const std::string& folder, int order, long group)
{
    return folder + "/order-" + std::to_string(order) + "-group-" + std::to_string(group) + ".txt";
}

// Today's group `group` from the first version's files, if they are all there; `files` gets their names.
bool readFirstVersionGroup(const std::string& folder,
                           const std::set<std::string>& names,
                           const OrderPlan& plan,
                           const FirstVersionPlan& first,
                           long group,
                           std::vector<std::uint32_t>& residues,
                           std::string& files)
{
    if (group >= first.eights) {
        return false;
    }
    const bool halves = group == first.wholeGroups;
    bool complete = true;
    residues.clear();
    for (long part = 0; part < (halves ? 2 : 1); ++part) {
        const long fileGroup = group + part;
        const std::string path = firstVersionPath(folder, plan.order, fileGroup);
        std::string text;
        if (names.count(path.substr(folder.size() + 1)) == 0 || !readStateFile(path, text)) {
            complete = false;
            continue;
        }
        LineReader reader{text, path};
        checkVersion(reader, firstVersionLine);
        const PrimeGroup primes =
            halves ? PrimeGroup{primeGroup(plan, group).first + static_cast<std::size_t>(part) * halfGroup, halfGroup}
                   : primeGroup(plan, group);
        const std::string place = "group " + std::to_string(fileGroup) + " of " + std::to_string(first.groups);
        const std::vector<std::uint32_t> found = reader.groupResidues(plan, primes, place);
        if (!reader.rest.empty()) {
            reader.fail("is damaged: it goes on after its residues");
        }
        residues.insert(residues.end(), found.begin(), found.end());
        if (!files.empty()) {
            files += " and ";
        }
        files += shownArgument(path);
    }
    return complete;
}

// This machine and process namespace, as the names of temporary files carry it: a process id means something only
// there.
std::string machineName()
{
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    struct stat namespaceStatus {};
    const unsigned long space =
        stat("/proc/self/ns/pid", &namespaceStatus) == 0 ? static_cast<unsigned long>(namespaceStatus.st_ino) : 0;
    std::string name = std::string(host) + "." + std::to_string(space);
    for (char& c : name) {
        c = c == '/' ? '_' : c;
    }
    return name;
}

// Removes the temporary files in the folder whose process on this machine has ended.
void removeAbandonedFiles(const std::string& folder, const std::string& machine)
{
    DIR* const directory = opendir(folder.c_str());
    if (directory == nullptr) {
        return;
    }
    const std::string ours = "@" + machine;
    while (const dirent* entry = readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (name.size() <= ours.size() || name[0] != '.' || name.substr(name.size() - ours.size()) != ours) {
            continue;
        }
        const std::string_view front = name.substr(0, name.size() - ours.size());
        const std::size_t dot = front.rfind('.');
        int pid = 0;
        const auto [end, error] = std::from_chars(front.data() + dot + 1, front.data() + front.size(), pid);
        if (dot == 0 || error != std::errc() || end != front.data() + front.size() || pid <= 0) {
            continue;
        }
        if (kill(pid, 0) != 0 && errno == ESRCH) {
            unlinkat(dirfd(directory), entry->d_name, 0);
        }
    }
    closedir(directory);
}

// Makes a new file in the folder holding `text`, flushed to the disk, and links it to `path`. Returns 0 or the
// error that stopped it; `linking` tells whether it was the link that failed (EEXIST: the name is taken).
int linkNewFile(const StateFolder& folder, const std::string& path, const std::string& text, bool& linking)
{
    linking = false;
    if (folder.unnamedFiles) {
        Descriptor file{open(folder.path.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666)};
        if (file.fd < 0 || !writeAll(file.fd, text.data(), text.size()) || fsync(file.fd) != 0) {
            return errno;
        }
        linking = true;
        const std::string self = "/proc/self/fd/" + std::to_string(file.fd);
        return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    }
    const std::string temporary = temporaryPath(folder, path.substr(folder.path.size() + 1));
    int error = 0;
    {
        Descriptor file{open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666)};
        if (file.fd < 0 || !writeAll(file.fd, text.data(), text.size()) || fsync(file.fd) != 0) {
            error = errno;
        }
    }
    if (error == 0) {
        // link, unlike rename, never replaces a file of that name.
        linking = true;
        error = link(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
    }
    unlink(temporary.c_str());
    return error;
}

// "3", "3 and 17", "0 to 46", "0 to 5, 9 and 12": ascending numbers, runs of three or more as ranges, each with
// `suffix` after it.
std::string listed(const std::vector<long>& numbers, const std::string& suffix)
{
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < numbers.size();) {
        std::size_t end = i;
        while (end + 1 < numbers.size() && numbers[end + 1] == numbers[end] + 1) {
            ++end;
        }
        if (end >= i + 2) {
            parts.push_back(std::to_string(numbers[i]) + suffix + " to " + std::to_string(numbers[end]) + suffix);
            i = end + 1;
        } else {
            parts.push_back(std::to_string(numbers[i]) + suffix);
            ++i;
        }
    }
    std::string text;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        if (p > 0) {
            text += p + 1 == parts.size() ? " and " : ", ";
        }
        text += parts[p];
    }
    return text;
}

}  // namespace

StateFileName readStateFileName(std::string_view name)
{
    StateFileName file;
    long first = 0;
    long second = 0;
    if (takeText(name, "order-")) {
        file.kind = StateFileName::Kind::malformed;
        if (takeNumber(name, first) && takeText(name, "-group-") && takeNumber(name, second)) {
            file.order = static_cast<int>(first);
            file.group = second;
            file.kind = name == ".v2.txt" ? StateFileName::Kind::group
                        : name == ".txt"  ? StateFileName::Kind::firstVersion
                                          : StateFileName::Kind::malformed;
        }
    } else if (takeText(name, "stream-group-")) {
        file.kind = StateFileName::Kind::malformed;
        if (!takeNumber(name, first) || !takeText(name, "-to-") || !takeNumber(name, second)) {
            return file;
        }
        file.group = first;
        file.order = static_cast<int>(second);
        if (name == ".v3.txt" || name == ".save") {
            file.kind = name == ".save" ? StateFileName::Kind::save : StateFileName::Kind::stream;
        } else if (name.size() == 1 + 8 + 5 && name[0] == '.' && name.substr(9) == ".save" &&
                   name.substr(1, 8).find_first_not_of("0123456789abcdef") == std::string_view::npos) {
            file.kind = StateFileName::Kind::save;
            file.ordersChecksum = std::string(name.substr(1, 8));
        }
    }
    return file;
}

std::string missingGroups(const std::string& folder, const std::vector<OrderProgress>& orders, int shares)
{
    constexpr std::size_t mostOrdersNamed = 8;
    std::vector<std::string> lacking;
    std::vector<long> sharesToRun;  // every share that works out a missing group, from 1
    bool anyKnown = false;
    for (const OrderProgress& order : orders) {
        std::vector<long> groups;
        std::vector<long> parts;
        for (long group = 0; group < groupCount(order.plan); ++group) {
            if (!order.known[static_cast<std::size_t>(group)]) {
                groups.push_back(group);
                parts.push_back(shares > 0 ? group % shares + 1 : 0);
            } else {
                anyKnown = true;
            }
        }
        if (groups.empty()) {
            continue;
        }
        std::string line = "order " + std::to_string(order.plan.order) + " lacks group" +
                           (groups.size() > 1 ? "s " : " ") + listed(groups, "") + " of " +
                           std::to_string(groupCount(order.plan));
        if (shares > 0) {
            std::sort(parts.begin(), parts.end());
            parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
            const std::string ofShares = std::string("/") + std::to_string(shares);
            line += " (--part ";
            line += listed(parts, ofShares);
            line += ")";
            sharesToRun.insert(sharesToRun.end(), parts.begin(), parts.end());
        }
        lacking.push_back(line);
    }
    if (lacking.empty()) {
        return "";
    }
    std::string text = "not every group is in state folder " + shownArgument(folder) + ": ";
    for (std::size_t i = 0; i < lacking.size() && i < mostOrdersNamed; ++i) {
        if (i > 0) {
            text += "; ";
        }
        text += lacking[i];
    }
    if (lacking.size() > mostOrdersNamed) {
        text += "; and " + std::to_string(lacking.size() - mostOrdersNamed) + " more orders";
    }
    if (shares > 0) {
        // Every share to run again, whatever the orders named above, in forms to paste: --part for a run of one,
        // --array for a Slurm job array.
        std::sort(sharesToRun.begin(), sharesToRun.end());
        sharesToRun.erase(std::unique(sharesToRun.begin(), sharesToRun.end()), sharesToRun.end());
        const std::string ofShares = "/" + std::to_string(shares);
        text += "; run again ";
        for (std::size_t i = 0; i < sharesToRun.size(); ++i) {
            text.append(i > 0 ? ", --part " : "--part ").append(std::to_string(sharesToRun[i])).append(ofShares);
        }
        text += " (a job array: --array=";
        for (std::size_t i = 0; i < sharesToRun.size();) {
            std::size_t end = i;
            while (end + 1 < sharesToRun.size() && sharesToRun[end + 1] == sharesToRun[end] + 1) {
                ++end;
            }
            text.append(i > 0 ? "," : "").append(std::to_string(sharesToRun[i]));
            if (end > i) {
                text.append("-").append(std::to_string(sharesToRun[end]));
            }
            i = end + 1;
        }
        text += ")";
    } else if (!anyKnown) {
        text += "; it holds none of their groups: run every share first (--part K/N for K from 1 to N)";
    }
    return text;
}

std::string temporaryPath(const StateFolder& folder, const std::string& name)
{
    return folder.path + "/." + name + "." + std::to_string(getpid()) + "@" + folder.machine;
}

void flushStateFolder(const std::string& folder)
{
    Descriptor directory{open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (directory.fd >= 0) {
        fsync(directory.fd);  // new names survive a crash of the machine, not only of the process
    }
}

bool isStateFolderFile(const std::string& folder, const std::string& path)
{
    char* const resolved = realpath(path.c_str(), nullptr);  // where a link leads, when the file is there
    const std::string file = resolved != nullptr ? resolved : path;
    std::free(resolved);
    const std::size_t slash = file.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    struct stat folderStatus {};
    struct stat parentStatus {};
    return stat(folder.c_str(), &folderStatus) == 0 && stat(parent.c_str(), &parentStatus) == 0 &&
           folderStatus.st_dev == parentStatus.st_dev && folderStatus.st_ino == parentStatus.st_ino &&
           readStateFileName(name).kind != StateFileName::Kind::other;
}

bool stateFolderExists(const std::string& folder)
{
    struct stat status {};
    if (stat(folder.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        failSystem("cannot use state folder", folder, errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        failSystem("cannot use state folder", folder, ENOTDIR);
    }
    return true;
}

std::string groupFilePath(const std::string& folder, int order, long group)
{
    return folder + "/order-" + std::to_string(order) + "-group-" + std::to_string(group) + ".v2.txt";
}

int readFinishedGroups(const std::string& folder, const StateFolderContents& contents, OrderProgress& order)
{
    const OrderPlan& plan = order.plan;
    // The first version's plan takes the order's bound and its primes' product: worked out only where it is needed.
    const FirstVersionPlan first =
        hasFirstVersionFiles(contents.names, plan.order) ? firstVersionPlan(plan) : FirstVersionPlan{};
    int shares = 0;
    const auto noteShares = [&](int fileShares) {
        shares = shares == 0 || shares == fileShares ? fileShares : -1;
    };
    for (long group = 0; group < groupCount(plan); ++group) {
        std::vector<std::uint32_t> residues;
        std::string files;
        // Each place that holds the group must agree with the others.
        const auto take = [&](const std::vector<std::uint32_t>& found, const std::string& foundFiles) {
            if (!files.empty() && found != residues) {
                throw StateError("state files " + files + " and " + foundFiles + " disagree on group " +
                                 std::to_string(group) + " of order " + std::to_string(plan.order));
            }
            if (files.empty()) {
                residues = found;
                files = foundFiles;
            }
        };
        const auto stream = contents.streamGroups.find({plan.order, group});
        if (stream != contents.streamGroups.end()) {
            take(stream->second.residues, shownArgument(stream->second.path));
            noteShares(stream->second.shares);
        }
        const std::string path = groupFilePath(folder, plan.order, group);
        std::string text;
        if (contents.names.count(path.substr(folder.size() + 1)) != 0 && readStateFile(path, text)) {
            int fileShares = 0;
            take(parseGroupFile(path, text, plan, group, fileShares), shownArgument(path));
            noteShares(fileShares);
        }
        std::vector<std::uint32_t> firstResidues;
        std::string firstFiles;
        if (readFirstVersionGroup(folder, contents.names, plan, first, group, firstResidues, firstFiles)) {
            take(firstResidues, firstFiles);
        }
        if (files.empty()) {
            continue;
        }
        const PrimeGroup primes = primeGroup(plan, group);
        std::copy(residues.begin(), residues.end(), order.residues.begin() + static_cast<long>(primes.first));
        order.known[static_cast<std::size_t>(group)] = 1;
        order.sources[static_cast<std::size_t>(group)] =
            (files.find(" and ") == std::string::npos ? "state file " : "state files ") + files;
    }
    return shares;
}

bool holdsGroup(const std::string& folder, const StateFolderContents& contents, int order, long group)
{
    return contents.streamGroups.count({order, group}) != 0 ||
           contents.names.count(groupFilePath(folder, order, group).substr(folder.size() + 1)) != 0;
}

StateFolderContents listStateFolder(const std::string& folder)
{
    StateFolderContents contents;
    DIR* const directory = opendir(folder.c_str());
    if (directory == nullptr) {
        failSystem("cannot read state folder", folder, errno);
    }
    errno = 0;
    while (const dirent* entry = readdir(directory)) {
        contents.names.insert(entry->d_name);
    }
    const int error = errno;
    closedir(directory);
    if (error != 0) {
        failSystem("cannot read state folder", folder, error);
    }
    GroupCounts groupCounts;
    for (const std::string& name : contents.names) {
        const StateFileName file = readStateFileName(name);
        if (file.kind != StateFileName::Kind::stream) {
            continue;
        }
        const std::string path = folder + "/" + name;
        if (file.order > maxExactOrder) {
            failFile(path,
                     "does not belong here: order " + std::to_string(file.order) + " is above " +
                         std::to_string(maxExactOrder) + ", the largest this program counts");
        }
        std::string text;
        if (!readStateFile(path, text)) {
            continue;  // removed since the folder was listed
        }
        int shares = 0;
        for (auto& [order, residues] : parseStreamFile(path, text, file.group, file.order, groupCounts, shares)) {
            const auto [place, added] =
                contents.streamGroups.insert({{order, file.group}, StreamGroup{residues, path, shares}});
            if (!added && place->second.residues != residues) {
                throw StateError("state files " + shownArgument(place->second.path) + " and " + shownArgument(path) +
                                 " disagree on group " + std::to_string(file.group) + " of order " +
                                 std::to_string(order));
            }
        }
    }
    return contents;
}

void checkOtherStateFiles(const std::string& folder,
                          const StateFolderContents& contents,
                          const std::vector<OrderProgress>& orders)
{
    std::map<int, long> groupsRead;  // the groups each of the run's orders has, whose files it has read
    for (const OrderProgress& order : orders) {
        groupsRead[order.plan.order] = groupCount(order.plan);
    }
    // Each order's plan is worked out once, however many of its files there are: a folder of the earlier versions
    // holds one file an order and group.
    std::map<int, long> groupsOf;                 // for each order: its groups
    std::map<int, long> firstVersionGroupsOf;     // and the first version's, where it has files of that version
    std::map<int, std::set<std::string>> unread;  // group files of orders the run did not read
    for (const std::string& name : contents.names) {
        const StateFileName file = readStateFileName(name);
        const std::string path = folder + "/" + name;
        const auto read = groupsRead.find(file.order);
        if (file.kind == StateFileName::Kind::other || file.kind == StateFileName::Kind::stream ||
            (file.kind == StateFileName::Kind::group && read != groupsRead.end() && file.group < read->second)) {
            continue;  // not the program's, or read with the run's own orders
        }
        if (file.kind == StateFileName::Kind::malformed) {
            failFile(path, "does not belong here: its name is not one this program gives its files");
        }
        if (file.order > maxExactOrder) {
            failFile(path,
                     "does not belong here: order " + std::to_string(file.order) + " is above " +
                         std::to_string(maxExactOrder) + ", the largest this program counts");
        }
        const bool firstVersion = file.kind == StateFileName::Kind::firstVersion;
        std::map<int, long>& known = firstVersion ? firstVersionGroupsOf : groupsOf;
        auto planned = known.find(file.order);
        if (planned == known.end()) {
            const OrderPlan plan = planOrder(file.order);
            planned = known.insert({file.order, firstVersion ? firstVersionPlan(plan).groups : groupCount(plan)}).first;
        }
        const long groups = planned->second;
        if (file.group >= groups) {
            failFile(path,
                     "does not belong here: order " + std::to_string(file.order) + " has " + std::to_string(groups) +
                         " groups of primes, numbered from 0");
        }
        // A save is read whole, checksum and all, when its stream is worked out.
        if (file.kind != StateFileName::Kind::save && read == groupsRead.end()) {
            unread[file.order].insert(name);
        }
    }
    for (const auto& [n, names] : unread) {
        OrderProgress order = startOrder(n);
        readFinishedGroups(folder, {names, {}}, order);  // strictly, as the run's own orders' files are read
    }
}

StateFolder prepareStateFolder(const std::string& folder, int share, int shares)
{
    if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        failSystem("cannot make state folder", folder, errno);
    }
    stateFolderExists(folder);
    StateFolder state{folder, true, share, shares, machineName(), {}};
    removeAbandonedFiles(folder, state.machine);

    // Every step of writing a group, tried now rather than after the first group's hours of work: an unnamed file
    // where the system has them, else a named one; then a hard link to the file's name.
    const std::string probe = temporaryPath(state, "probe");
    bool linking = false;
    int error = linkNewFile(state, probe, "probe\n", linking);
    if (error != 0) {
        state.unnamedFiles = false;
        error = linkNewFile(state, probe, "probe\n", linking);
    }
    unlink(probe.c_str());
    if (error != 0) {
        failSystem(linking ? "cannot make a hard link in state folder" : "cannot write to state folder", folder, error);
    }
    return state;
}

std::string streamFilePath(const std::string& folder, long group, int largestOrder)
{
    return folder + "/stream-group-" + std::to_string(group) + "-to-" + std::to_string(largestOrder) + ".v3.txt";
}

void writeStreamGroups(const StateFolder& folder,
                       long group,
                       const std::vector<int>& orders,
                       const std::vector<std::uint32_t>& primes,
                       const std::vector<std::vector<std::uint32_t>>& residues)
{
    if (primes != groupPrimes(group)) {
        throw std::logic_error("a stream's primes are its group's");
    }
    const std::string path = streamFilePath(folder.path, group, orders.back());
    GroupCounts groupCounts;
    std::map<int, std::vector<std::uint32_t>> ours;
    for (std::size_t k = 0; k < orders.size(); ++k) {
        ours[orders[k]] = residues[k];
    }
    // A file of that name comes from a stream of other orders with the same largest one (another table, or other
    // batches): it must agree on the orders both hold, and is written again with those it lacks. Where another run
    // makes it meanwhile, it is read again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string there;
        if (readStateFile(path, there)) {
            int shares = 0;
            std::map<int, std::vector<std::uint32_t>> merged =
                parseStreamFile(path, there, group, orders.back(), groupCounts, shares);
            bool lacking = false;
            for (const auto& [order, found] : ours) {
                const auto held = merged.find(order);
                if (held != merged.end() && held->second != found) {
                    failFile(path, "is in the way: it holds other residues than this run worked out for its group");
                }
                lacking = lacking || held == merged.end();
                merged[order] = found;
            }
            if (!lacking) {
                return;
            }
            const std::string temporary = temporaryPath(folder, path.substr(folder.path.size() + 1));
            const std::string text = streamFileText(group, merged, groupCounts, folder.share, folder.shares);
            int error = 0;
            {
                Descriptor file{open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666)};
                if (file.fd < 0 || !writeAll(file.fd, text.data(), text.size()) || fsync(file.fd) != 0) {
                    error = errno;
                }
            }
            if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) {
                error = errno;
            }
            unlink(temporary.c_str());
            if (error != 0) {
                failSystem("cannot write state file", path, error);
            }
            flushStateFolder(folder.path);
            return;
        }
        bool linking = false;
        const int error =
            linkNewFile(folder, path, streamFileText(group, ours, groupCounts, folder.share, folder.shares), linking);
        if (error == 0) {
            flushStateFolder(folder.path);
            return;
        }
        if (!linking || error != EEXIST) {
            failSystem("cannot write state file", path, error);
        }
    }
    failSystem("cannot write state file", path, EEXIST);
}

}  // namespace magic_series
