// A save is two lines of text, the stream's state as the stream writes it, and a checksum line:
//
//     magic-series-exact stream 1
//     group 4 orders 0 1 2 ... 300
//     <the stream's state, binary>
//     crc32 5e0c1a7f
//
// named stream-group-4-to-300.1c0de2a9.save after its group, its largest order and the CRC-32 of its second line. The
// checksum line is zlib's CRC-32 of every byte before it. A save is written under a temporary name, flushed, and
// renamed over the one before, so a save that is there is always whole: a run killed while saving, or a save that
// finds no room, leaves the last save as it was. Saves of the version before were named without the orders' checksum
// (stream-group-4-to-300.save); they are taken up all the same. A save of the recurrence is named and labelled so,
// recurrence-group-4-to-300.1c0de2a9.save holding "recurrence group 4 orders 300".
#include "exact/storage/stream_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/files.h"
#include "common/messages.h"
#include "exact/storage/recurrence_save.h"
#include "exact/storage/state_file_text.h"

namespace magic_series {

namespace {

constexpr std::string_view versionLine = "magic-series-exact stream 1\n";
constexpr std::size_t checksumLineLength = 6 + 8 + 1;  // "crc32 " and eight hexadecimal digits, then a newline
// The orders line holds at most every order to the largest, each in a few digits.
constexpr std::size_t longestOrdersLine = 16 * (maxExactOrder + 1) + 64;

[[noreturn]] void failSave(const std::string& path, const std::string& why)
{
    throw FileError("stream save " + shownArgument(path) + " " + why);
}

// "group 4 orders 0 1 2 ...", with "dimension 3 " before it in a dimension other than the squares'.
std::string ordersLabel(long group, int dimension, CountMethod method)
{
    return (dimension == 2 ? "" : "dimension " + std::to_string(dimension) + " ") + methodInfo(method).saveWord +
           "group " + std::to_string(group) + " orders";
}

std::string ordersLine(long group, int dimension, CountMethod method, const std::vector<int>& orders)
{
    std::string line = ordersLabel(group, dimension, method);
    for (const int n : orders) {
        line.push_back(' ');
        line.append(std::to_string(n));
    }
    line.push_back('\n');
    return line;
}

// A save opened for reading: its two text lines read, and where its state and its checksum line begin.
struct OpenSave {
    Descriptor file;
    std::string head;  // the two lines
    std::size_t stateEnd = 0;
};

// Opens the save at `path` and reads its lines. False when there is none.
bool openSave(const std::string& path, OpenSave& save)
{
    save.file.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (save.file.fd < 0) {
        if (errno == ENOENT) {
            return false;
        }
        failSystem("cannot read stream save", path, errno);
    }
    struct stat status {};
    if (fstat(save.file.fd, &status) != 0) {
        failSystem("cannot read stream save", path, errno);
    }
    if (!S_ISREG(status.st_mode)) {
        failSave(path, "is not a regular file");
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    if (size < versionLine.size() + checksumLineLength) {
        failSave(path, "is damaged: it is cut short");
    }
    save.stateEnd = size - checksumLineLength;
    // The two lines, read a byte at a time up to their second newline: they are short, and read once.
    int lines = 0;
    while (lines < 2) {
        char c = 0;
        if (save.head.size() >= std::min(save.stateEnd, longestOrdersLine) || !readAll(save.file.fd, &c, 1)) {
            failSave(path, "is damaged: its first lines are cut short");
        }
        save.head.push_back(c);
        lines += c == '\n' ? 1 : 0;
    }
    if (save.head.substr(0, versionLine.size()) != versionLine) {
        failSave(path, "is not a stream save of this version of magic-series-exact");
    }
    return true;
}

// Checks the save's checksum over all it holds: a save is taken up only whole and sound.
void checkWholeSave(const std::string& path, OpenSave& save)
{
    std::uint32_t crc = addToChecksum(checksumOf(""), save.head.data(), save.head.size());
    std::vector<char> buffer(std::size_t{1} << 20);
    for (std::size_t at = save.head.size(); at < save.stateEnd;) {
        const std::size_t now = std::min(buffer.size(), save.stateEnd - at);
        if (!readAll(save.file.fd, buffer.data(), now)) {
            failSave(path, "is damaged: it is cut short");
        }
        crc = addToChecksum(crc, buffer.data(), now);
        at += now;
    }
    char last[checksumLineLength];
    if (!readAll(save.file.fd, last, sizeof last) || std::string_view(last, sizeof last) != checksumLine(crc)) {
        failSave(path, "is damaged: its checksum does not match its contents");
    }
}

// The orders of a save's second line, "group G orders 0 1 2 ...", which must name group `group` and dimension
// `dimension`.
void readOrdersLine(const std::string& path,
                    const std::string& head,
                    long group,
                    int dimension,
                    CountMethod method,
                    std::vector<int>& orders)
{
    std::string_view line = std::string_view(head).substr(versionLine.size());
    line.remove_suffix(1);
    const std::string label = ordersLabel(group, dimension, method);
    if (line.substr(0, label.size()) != label) {
        failSave(path, "does not belong here: its second line should start '" + label + "'");
    }
    line.remove_prefix(label.size());
    orders.clear();
    while (!line.empty()) {
        int n = -1;
        const auto [end, problem] = std::from_chars(line.data() + 1, line.data() + line.size(), n);
        if (line[0] != ' ' || problem != std::errc() || n < 0 || n > maxExactOrder ||
            (!orders.empty() && n <= orders.back())) {
            failSave(path, "is damaged in its orders line");
        }
        orders.push_back(n);
        line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    }
    if (orders.empty()) {
        failSave(path, "is damaged: it names no order");
    }
}

// The orders of the save at `path`, read after its checksum has been checked over the whole file (unless `headOnly`,
// when only its first lines are read): false when there is no save there. A FileError, naming the file, when it is
// damaged or not a save of group `group`.
bool readSaveOrders(const std::string& path,
                    long group,
                    int dimension,
                    CountMethod method,
                    std::vector<int>& orders,
                    bool headOnly = false)
{
    OpenSave save;
    if (!openSave(path, save)) {
        return false;
    }
    if (!headOnly) {
        checkWholeSave(path, save);
    }
    readOrdersLine(path, save.head, group, dimension, method, orders);
    return true;
}

// The saves named for group `group` and largest order `largestOrder` of dimension `dimension` among `names`, in any
// version.
std::vector<std::string>
savesNamedFor(const std::set<std::string>& names, long group, int largestOrder, int dimension, CountMethod method)
{
    const std::string prefix = dimensionPrefix(dimension) + methodName(method) + "-group-" + std::to_string(group) +
                               "-to-" + std::to_string(largestOrder) + ".";
    std::vector<std::string> saves;
    for (auto name = names.lower_bound(prefix); name != names.end() && name->compare(0, prefix.size(), prefix) == 0;
         ++name) {
        if (readStateFileName(*name).kind == StateFileName::Kind::save) {
            saves.push_back(*name);
        }
    }
    return saves;
}

// Whether the orders a save holds are those its name gives: its largest order, and the checksum of its orders line.
// A save whose orders line is another stream's than its name's.
[[noreturn]] void failNotItsNames(const std::string& path, const std::vector<int>& saved)
{
    const std::string stream = saved.size() == 1
                                   ? "order " + std::to_string(saved.front())
                                   : std::to_string(saved.size()) + " orders from " + std::to_string(saved.front()) +
                                         " to " + std::to_string(saved.back());
    failSave(path, "does not belong here: it is the save of a stream of " + stream + ", not of its name's");
}

bool matchesItsName(
    const std::string& name, long group, int dimension, CountMethod method, const std::vector<int>& orders)
{
    const StateFileName file = readStateFileName(name);
    return file.kind == StateFileName::Kind::save && file.order == orders.back() && file.dimension == dimension &&
           file.method == method &&
           (file.ordersChecksum.empty() || name == streamSaveName(group, dimension, orders, method));
}

}  // namespace

std::string streamSaveName(long group, int dimension, const std::vector<int>& orders, CountMethod method)
{
    char checksum[16];
    std::snprintf(checksum,
                  sizeof checksum,
                  "%08x",
                  static_cast<unsigned>(checksumOf(ordersLine(group, dimension, method, orders))));
    return dimensionPrefix(dimension) + methodName(method) + "-group-" + std::to_string(group) + "-to-" +
           std::to_string(orders.back()) + "." + checksum + ".save";
}

bool findStreamSave(
    const StateFolder& folder, long group, const std::vector<int>& orders, FoundSave& found, CountMethod method)
{
    const std::string ownName = streamSaveName(group, folder.dimension, orders, method);
    std::vector<std::string> names = savesNamedFor(folder.names, group, orders.back(), folder.dimension, method);
    std::stable_partition(names.begin(), names.end(), [&](const std::string& name) { return name == ownName; });
    bool any = false;
    for (const std::string& name : names) {
        const std::string path = folder.path + "/" + name;
        std::vector<int> saved;
        if (!readSaveOrders(path, group, folder.dimension, method, saved)) {
            continue;  // removed since the folder was listed
        }
        if (!matchesItsName(name, group, folder.dimension, method, saved)) {
            failNotItsNames(path, saved);
        }
        const bool holdsOurs = std::includes(saved.begin(), saved.end(), orders.begin(), orders.end());
        if (name == ownName && !holdsOurs) {
            failSave(path, "is in the way: it holds other orders under the name of this run's save; move it away");
        }
        if (holdsOurs && !any) {
            found = {path, saved};
            any = true;
        }
    }
    return any;
}

void writeStreamSave(const StateFolder& folder,
                     long group,
                     const std::vector<int>& orders,
                     const StreamStateWriter& writeState,
                     CountMethod method)
{
    const std::string path = folder.path + "/" + streamSaveName(group, folder.dimension, orders, method);
    const std::string temporary = temporaryPath(folder, path.substr(folder.path.size() + 1));
    int error = 0;
    {
        Descriptor file{open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666)};
        std::uint32_t crc = checksumOf("");
        const auto out = [&](const void* bytes, std::size_t count) {
            crc = addToChecksum(crc, bytes, count);
            return writeAll(file.fd, bytes, count);
        };
        const std::string head = std::string(versionLine) + ordersLine(group, folder.dimension, method, orders);
        if (file.fd < 0 || !out(head.data(), head.size()) || !writeState(out)) {
            error = errno != 0 ? errno : EIO;
        } else {
            const std::string last = checksumLine(crc);
            if (!writeAll(file.fd, last.data(), last.size()) || fsync(file.fd) != 0) {
                error = errno;
            }
        }
    }
    if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        unlink(temporary.c_str());
        failSystem("cannot write stream save", path, error);
    }
    flushStateFolder(folder.path);
}

StreamStateReader streamSaveReader(const std::string& path)
{
    return [path](const std::function<bool(const StateBytesIn&)>& take) {
        OpenSave save;
        if (!openSave(path, save)) {
            return false;
        }
        std::uint32_t crc = addToChecksum(checksumOf(""), save.head.data(), save.head.size());
        std::size_t at = save.head.size();
        const auto in = [&](void* bytes, std::size_t count) {
            if (count > save.stateEnd - at || !readAll(save.file.fd, bytes, count)) {
                return false;
            }
            crc = addToChecksum(crc, bytes, count);
            at += count;
            return true;
        };
        char last[checksumLineLength];
        return take(in) && at == save.stateEnd && readAll(save.file.fd, last, sizeof last) &&
               std::string_view(last, sizeof last) == checksumLine(crc);
    };
}

bool readSaveStart(const std::string& path, const std::function<bool(const StateBytesIn& in)>& take)
{
    OpenSave save;
    if (!openSave(path, save)) {
        return false;
    }
    std::size_t at = save.head.size();
    return take([&](void* bytes, std::size_t count) {
        if (count > save.stateEnd - at || !readAll(save.file.fd, bytes, count)) {
            return false;
        }
        at += count;
        return true;
    });
}

void removeStreamSave(const std::string& path)
{
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        failSystem("cannot remove stream save", path, errno);
    }
}

namespace {

// The orders of the save `name` (a save's name, read as `file`) from its first lines; false when they cannot be read
// or do not match its name, which is left to the run that takes the save up to say.
bool readableSaveOrders(const std::string& folder,
                        const std::string& name,
                        const StateFileName& file,
                        std::vector<int>& orders)
{
    try {
        return readSaveOrders(folder + "/" + name, file.group, file.dimension, file.method, orders, true) &&
               matchesItsName(name, file.group, file.dimension, file.method, orders);
    } catch (const FileError&) {
        return false;
    }
}

}  // namespace

void checkSaveMatchesItsName(const std::string& folder, const std::string& name)
{
    const StateFileName file = readStateFileName(name);
    std::vector<int> orders;
    if (readSaveOrders(folder + "/" + name, file.group, file.dimension, file.method, orders, true) &&
        !matchesItsName(name, file.group, file.dimension, file.method, orders)) {
        failNotItsNames(folder + "/" + name, orders);
    }
}

std::set<int> ordersOfSaves(const std::string& folder, const std::set<std::string>& names)
{
    std::set<int> all;
    for (const std::string& name : names) {
        const StateFileName file = readStateFileName(name);
        if (file.kind != StateFileName::Kind::save) {
            continue;
        }
        std::vector<int> orders;
        if (readableSaveOrders(folder, name, file, orders)) {
            all.insert(orders.begin(), orders.end());
        }
    }
    return all;
}

void removeFinishedStreamSaves(const std::string& folder,
                               std::set<std::string>& names,
                               const std::function<bool(int order, long group, CountMethod method)>& written)
{
    std::vector<std::string> finished;
    for (const std::string& name : names) {
        const StateFileName file = readStateFileName(name);
        if (file.kind != StateFileName::Kind::save) {
            continue;
        }
        std::vector<int> orders;
        if (!readableSaveOrders(folder, name, file, orders)) {
            continue;
        }
        if (std::all_of(orders.begin(), orders.end(), [&](int n) { return written(n, file.group, file.method); })) {
            finished.push_back(name);
        }
    }
    for (const std::string& name : finished) {
        // A folder this run may only read keeps it: it does no harm there.
        if (unlink((folder + "/" + name).c_str()) == 0 || errno == ENOENT) {
            names.erase(name);
        }
    }
}

double savedFraction(const std::string& path, const OrderPlan& plan, CountMethod method)
{
    double fraction = -1;
    readSaveStart(path, [&](const StateBytesIn& in) {
        if (method == CountMethod::recurrence) {
            fraction = recurrenceSavedFraction(plan, in);
            return true;
        }
        long blocks = 0;
        if (readStreamPosition(in, blocks)) {
            fraction = static_cast<double>(blocks) / static_cast<double>(std::max(1L, blocksPerGroup(plan)));
        }
        return true;
    });
    return std::clamp(fraction, -1.0, 1.0);
}

}  // namespace magic_series
