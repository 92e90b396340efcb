// The state folder: the names of its files and what each says it is, the folder listed once a run and every file of
// the program's read strictly (stream files, stream_files.h; the earlier versions' group files, group_files.h; saves
// of streams in progress, stream_save.h), the groups it holds, the ones it lacks named, and new files made in it
// whole or not at all.
//
// A file is made without a name where the system allows it (O_TMPFILE), written, flushed, and then linked to its
// name, so a reader sees it whole or not at all and a killed run leaves nothing behind. Elsewhere it is written
// under a hidden temporary name that says which process on which machine writes it, and linked from there; a later
// run on the same machine removes those whose process is gone.
#include "exact/storage/state_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include "common/files.h"
#include "common/hypercube.h"
#include "common/messages.h"
#include "exact/storage/group_files.h"
#include "exact/storage/method_rates_file.h"
#include "exact/storage/state_file_text.h"
#include "exact/storage/stream_files.h"
#include "exact/storage/stream_save.h"

namespace magic_series {

namespace {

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

// A file of an order above the largest of the run's dimension does not belong: no run wrote it.
void checkLargestOrder(const std::string& path, int order, int dimension)
{
    if (order > largestCountedOrder(dimension)) {
        failFile(path,
                 "does not belong here: order " + std::to_string(order) + " is above " +
                     std::to_string(largestCountedOrder(dimension)) + ", the largest this program counts" +
                     (dimension == 2 ? "" : " in dimension " + std::to_string(dimension)));
    }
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

// The file that says a folder's dimension from its first run on, before any group is written: two first runs of
// different dimensions at once would otherwise both find the folder empty and fill it with both.
constexpr const char* dimensionFileName = "dimension.v1.txt";

std::string dimensionFileText(int dimension)
{
    return "magic-series-exact folder 1\ndimension " + std::to_string(dimension) + "\n";
}

// Refuses a folder whose dimension file names another dimension, or is not one this program writes.
void checkDimensionFile(const std::string& folder, int dimension)
{
    const std::string path = folder + "/" + dimensionFileName;
    std::string text;
    if (!readStateFile(path, text) || text == dimensionFileText(dimension)) {
        return;
    }
    for (int other = 1; other <= largestCountedDimension(); ++other) {
        if (text == dimensionFileText(other)) {
            failFile(path,
                     "holds counts of dimension " + std::to_string(other) + ", and this run counts dimension " +
                         std::to_string(dimension) + ": a state folder keeps the files of one dimension");
        }
    }
    failFile(path, "is damaged: it should say the folder's dimension");
}

}  // namespace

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
        // --array for a Slurm job array, with the number of shares, which the array of a few shares does not say.
        std::sort(sharesToRun.begin(), sharesToRun.end());
        sharesToRun.erase(std::unique(sharesToRun.begin(), sharesToRun.end()), sharesToRun.end());
        const std::string ofShares = std::string("/") + std::to_string(shares);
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
        text += " --export=ALL,SHARES=" + std::to_string(shares) + ")";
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

int readFinishedGroups(const std::string& folder, const StateFolderContents& contents, OrderProgress& order)
{
    const OrderPlan& plan = order.plan;
    // The earlier versions' files are all the stream's, planned for it alone. The first version's plan takes the
    // order's bound and its primes' product: worked out only where it is needed.
    const OrderPlan streamPlan = singleMethodPlan(plan.order, plan.dimension);
    const FirstVersionPlan first =
        hasFirstVersionFiles(contents.names, plan.order) ? firstVersionPlan(streamPlan) : FirstVersionPlan{};
    int shares = 0;
    const auto noteShares = [&](int fileShares) {
        shares = shares == 0 || shares == fileShares ? fileShares : -1;
    };
    for (long group = 0; group < groupCount(plan); ++group) {
        const bool stream = groupMethod(plan, group) == CountMethod::stream;
        const long streamGroup = methodGroup(plan, group);
        std::vector<Residue> residues;
        std::string files;
        // Each place that holds the group must agree with the others.
        const auto take = [&](const std::vector<Residue>& found, const std::string& foundFiles) {
            if (!files.empty() && found != residues) {
                throw FileError("state files " + files + " and " + foundFiles + " disagree on group " +
                                std::to_string(group) + " of order " + std::to_string(plan.order));
            }
            if (files.empty()) {
                residues = found;
                files = foundFiles;
            }
        };
        const auto held = contents.streamGroups.find({plan.order, methodGroup(plan, group), groupMethod(plan, group)});
        if (held != contents.streamGroups.end()) {
            take(held->second.residues, shownArgument(held->second.path));
            noteShares(held->second.shares);
        }
        const std::string path = groupFilePath(folder, plan.order, streamGroup);
        std::string text;
        if (stream && contents.names.count(path.substr(folder.size() + 1)) != 0 && readStateFile(path, text)) {
            int fileShares = 0;
            take(parseGroupFile(path, text, streamPlan, streamGroup, fileShares), shownArgument(path));
            noteShares(fileShares);
        }
        std::vector<Residue> firstResidues;
        std::string firstFiles;
        if (stream &&
            readFirstVersionGroup(folder, contents.names, streamPlan, first, streamGroup, firstResidues, firstFiles)) {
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

bool holdsGroup(
    const std::string& folder, const StateFolderContents& contents, int order, long group, CountMethod method)
{
    return contents.streamGroups.count({order, group, method}) != 0 ||
           (method == CountMethod::stream &&
            contents.names.count(groupFilePath(folder, order, group).substr(folder.size() + 1)) != 0);
}

bool holdsAnyGroup(const StateFolderContents& contents, int order, CountMethod method)
{
    const auto next = contents.streamGroups.lower_bound({order, 0, CountMethod::stream});
    for (auto at = next; at != contents.streamGroups.end() && at->first.order == order; ++at) {
        if (at->first.method == method) {
            return true;
        }
    }
    return false;
}

StateFolderContents listStateFolder(const std::string& folder, int dimension)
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
    if (contents.names.count(dimensionFileName) != 0) {
        checkDimensionFile(folder, dimension);
    }
    GroupCounts streamCounts{dimension, CountMethod::stream};
    GroupCounts recurrenceCounts{dimension, CountMethod::recurrence};
    for (const std::string& name : contents.names) {
        const StateFileName file = readStateFileName(name);
        const std::string path = folder + "/" + name;
        if (file.kind != StateFileName::Kind::other && file.kind != StateFileName::Kind::malformed &&
            file.kind != StateFileName::Kind::methodRates && file.dimension != dimension) {
            failFile(path,
                     "holds counts of dimension " + std::to_string(file.dimension) +
                         ", and this run counts dimension " + std::to_string(dimension) +
                         ": a state folder keeps the files of one dimension");
        }
        if (file.kind != StateFileName::Kind::stream) {
            continue;
        }
        checkLargestOrder(path, file.order, dimension);
        std::string text;
        if (!readStateFile(path, text)) {
            continue;  // removed since the folder was listed
        }
        int shares = 0;
        GroupCounts& groupCounts = file.method == CountMethod::stream ? streamCounts : recurrenceCounts;
        for (auto& [order, residues] : parseGroupsFile(path, text, file.group, file.order, groupCounts, shares)) {
            const auto [place, added] =
                contents.streamGroups.insert({{order, file.group, file.method}, StreamGroup{residues, path, shares}});
            if (!added && place->second.residues != residues) {
                throw FileError("state files " + shownArgument(place->second.path) + " and " + shownArgument(path) +
                                " disagree on group " + std::to_string(file.group) + " of order " +
                                std::to_string(order));
            }
        }
    }
    return contents;
}

void checkOtherStateFiles(const std::string& folder,
                          const StateFolderContents& contents,
                          const std::vector<OrderProgress>& orders,
                          int dimension)
{
    // The stream's groups each of the run's orders has, from 0, whose files of the earlier versions it has read.
    std::map<int, long> groupsRead;
    for (const OrderProgress& order : orders) {
        long streamGroups = 0;
        while (planGroup(order.plan, CountMethod::stream, streamGroups) >= 0) {
            ++streamGroups;
        }
        if (streamGroups > 0) {
            groupsRead[order.plan.order] = streamGroups;
        }
    }
    // Each order's plan is worked out once, however many of its files there are: a folder of the earlier versions
    // holds one file an order and group.
    std::map<int, long> groupsOf;                 // for each order: its groups
    std::map<int, long> firstVersionGroupsOf;     // and the first version's, where it has files of that version
    std::map<int, long> recurrenceGroupsOf;       // and the recurrence's, where it has saves of that method
    std::map<int, std::set<std::string>> unread;  // group files of orders the run did not read
    for (const std::string& name : contents.names) {
        const StateFileName file = readStateFileName(name);
        const std::string path = folder + "/" + name;
        const auto read = groupsRead.find(file.order);
        if (file.kind == StateFileName::Kind::other || file.kind == StateFileName::Kind::stream ||
            file.kind == StateFileName::Kind::methodRates ||
            (file.kind == StateFileName::Kind::group && read != groupsRead.end() && file.group < read->second)) {
            continue;  // not the program's, or read with the run's own orders
        }
        if (file.kind == StateFileName::Kind::malformed) {
            failFile(path, "does not belong here: its name is not one this program gives its files");
        }
        checkLargestOrder(path, file.order, dimension);
        const bool firstVersion = file.kind == StateFileName::Kind::firstVersion;
        std::map<int, long>& known = firstVersion                             ? firstVersionGroupsOf
                                     : file.method == CountMethod::recurrence ? recurrenceGroupsOf
                                                                              : groupsOf;
        auto planned = known.find(file.order);
        if (planned == known.end()) {
            const OrderPlan plan = singleMethodPlan(file.order, dimension, file.method);
            planned = known.insert({file.order, firstVersion ? firstVersionPlan(plan).groups : groupCount(plan)}).first;
        }
        const long groups = planned->second;
        if (file.group >= groups) {
            failFile(path,
                     "does not belong here: order " + std::to_string(file.order) + " has " + std::to_string(groups) +
                         " groups of primes, numbered from 0");
        }
        // A save is read whole, checksum and all, when its stream is worked out; its first lines now, which say
        // whose it is, whether or not this run works out its stream.
        if (file.kind == StateFileName::Kind::save) {
            checkSaveMatchesItsName(folder, name);
        } else if (read == groupsRead.end()) {
            unread[file.order].insert(name);
        }
    }
    for (const auto& [n, names] : unread) {
        // Strictly, as the run's own orders' files are read, every group the stream's files may hold.
        OrderProgress order{.plan = singleMethodPlan(n, dimension)};
        order.residues.resize(order.plan.primes.size());
        order.known.resize(static_cast<std::size_t>(groupCount(order.plan)));
        order.sources.resize(order.known.size());
        readFinishedGroups(folder, {names, {}}, order);
    }
}

StateFolder prepareStateFolder(const std::string& folder, int share, int shares, int dimension)
{
    if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        failSystem("cannot make state folder", folder, errno);
    }
    stateFolderExists(folder);
    StateFolder state{folder, true, share, shares, machineName(), {}, dimension};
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
    // The first run names the folder's dimension; any other finds it named, as a run that lists the folder does.
    error = linkNewFile(state, folder + "/" + dimensionFileName, dimensionFileText(dimension), linking);
    if (error != 0 && error != EEXIST) {
        failSystem("cannot write to state folder", folder, error);
    }
    checkDimensionFile(folder, dimension);
    return state;
}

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

}  // namespace magic_series
