#include "exact/running/machine_limits.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exact/residue/worker_thread.h"

namespace magic_series {

int availableCpus()
{
    for (int cpus = 1024; cpus <= (1 << 16); cpus *= 2) {
        cpu_set_t* const set = CPU_ALLOC(cpus);
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        const bool read = set != nullptr && sched_getaffinity(0, size, set) == 0;
        const int count = read ? CPU_COUNT_S(size, set) : 0;
        const bool tooSmall = !read && errno == EINVAL;
        CPU_FREE(set);
        if (read) {
            return std::clamp(count, 1, mostThreads);
        }
        if (!tooSmall) {
            break;
        }
    }
    return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, mostThreads);
}

namespace {

// The lines of a text.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string fileText(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A limit as a control group's file gives it: a number of bytes, or "max" (none: 0). Version 1 says "none" with a
// number near 2^63.
std::size_t limitIn(const std::string& path)
{
    const std::string text = fileText(path);
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data() || value >= (1ULL << 62)) {
        return 0;
    }
    return static_cast<std::size_t>(value);
}

// Whether a comma-separated list holds `word`.
bool listHolds(const std::string& list, const std::string& word)
{
    std::istringstream items(list);
    for (std::string item; std::getline(items, item, ',');) {
        if (item == word) {
            return true;
        }
    }
    return false;
}

// The tightest of two limits, 0 being none.
std::size_t tighter(std::size_t a, std::size_t b)
{
    return a == 0 ? b : b == 0 ? a : std::min(a, b);
}

// The tightest limit in `file` of the group at `groupPath` and of every group above it, the hierarchy being mounted
// at `mountPoint` from its group `mountRoot`.
std::size_t tightestUpwards(const std::string& root,
                            const std::string& mountPoint,
                            const std::string& mountRoot,
                            std::string groupPath,
                            const std::string& file)
{
    if (groupPath.compare(0, mountRoot.size(), mountRoot) != 0) {
        return 0;  // the group lies outside what is mounted here
    }
    groupPath.erase(0, mountRoot == "/" ? 0 : mountRoot.size());
    std::size_t limit = 0;
    for (;;) {
        limit = tighter(limit, limitIn(root + mountPoint + (groupPath == "/" ? "" : groupPath) + "/" + file));
        if (groupPath.empty() || groupPath == "/") {
            return limit;
        }
        groupPath.erase(groupPath.rfind('/'));
    }
}

}  // namespace

std::size_t cgroupMemoryLimit(const std::string& cgroupText, const std::string& mountInfoText, const std::string& root)
{
    // "0::/path" is the group in version 2; "4:memory:/path" (or "4:cpu,memory:/path") its memory group in version 1.
    std::string unifiedGroup;
    std::string memoryGroup;
    for (const std::string& line : linesOf(cgroupText)) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            unifiedGroup = path;
        } else if (listHolds(controllers, "memory")) {
            memoryGroup = path;
        }
    }
    // Mount lines: "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS ... - TYPE SOURCE SUPER-OPTIONS".
    std::size_t limit = 0;
    for (const std::string& line : linesOf(mountInfoText)) {
        std::istringstream fields(line);
        std::string id, parent, device, mountRoot, mountPoint;
        fields >> id >> parent >> device >> mountRoot >> mountPoint;
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) {
            continue;
        }
        std::istringstream after(line.substr(dash + 3));
        std::string type, source, options;
        after >> type >> source >> options;
        if (type == "cgroup2" && !unifiedGroup.empty()) {
            limit = tighter(limit, tightestUpwards(root, mountPoint, mountRoot, unifiedGroup, "memory.max"));
        } else if (type == "cgroup" && !memoryGroup.empty() && listHolds(options, "memory")) {
            limit = tighter(limit, tightestUpwards(root, mountPoint, mountRoot, memoryGroup, "memory.limit_in_bytes"));
        }
    }
    return limit;
}

MemoryLimits memoryLimits()
{
    MemoryLimits limits;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    limits.physical =
        pages > 0 && pageSize > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize) : 0;
    rlimit addressSpace{};
    if (getrlimit(RLIMIT_AS, &addressSpace) == 0 && addressSpace.rlim_cur != RLIM_INFINITY) {
        limits.addressSpace = static_cast<std::size_t>(addressSpace.rlim_cur);
    }
    limits.controlGroup = cgroupMemoryLimit(fileText("/proc/self/cgroup"), fileText("/proc/self/mountinfo"), "");
    return limits;
}

namespace {

constexpr std::size_t perWorker = std::size_t{768} << 20;
constexpr std::size_t beyondStreams = std::size_t{64} << 20;

}  // namespace

// The rest of the process takes some MiB, and the pages of the saves it writes count against the limit until they
// reach the disk.
std::size_t leftForStreams(std::size_t limit)
{
    return limit > beyondStreams + limit / 8 ? limit - beyondStreams - limit / 8 : 0;
}

std::size_t defaultMemoryBudget(int threads, const MemoryLimits& limits)
{
    std::size_t budget = perWorker * static_cast<std::size_t>(threads);
    for (const std::size_t half : {limits.physical / 2, limits.addressSpace / 2}) {
        budget = tighter(budget, half);
    }
    if (limits.controlGroup > 0) {
        budget = std::min(budget, std::max<std::size_t>(leftForStreams(limits.controlGroup), 1));
    }
    return budget;
}

int defaultThreads(int cpus, const MemoryLimits& limits, std::size_t mapped)
{
    if (limits.addressSpace == 0) {
        return cpus;
    }
    const std::size_t room = limits.addressSpace - limits.addressSpace / 2;
    const std::size_t stacks = room > mapped ? (room - mapped) / workerStackSize : 0;
    return static_cast<int>(std::clamp<std::size_t>(stacks, 1, static_cast<std::size_t>(std::max(cpus, 1))));
}

int defaultThreads()
{
    // The first field of /proc/self/statm: the pages the process has mapped.
    const std::string statm = fileText("/proc/self/statm");
    const long pageSize = sysconf(_SC_PAGESIZE);
    std::size_t pages = 0;
    std::from_chars(statm.data(), statm.data() + statm.size(), pages);
    return defaultThreads(availableCpus(), memoryLimits(), pages * static_cast<std::size_t>(std::max(pageSize, 1L)));
}

std::size_t memoryToAskFor(std::size_t bytes)
{
    // limit - 64 MiB - limit / 8 >= bytes: a first guess, then up to the least that does.
    std::size_t limit = (bytes + beyondStreams) / 7 * 8;
    while (leftForStreams(limit) < bytes) {
        ++limit;
    }
    return limit;
}

std::size_t memoryBudget(std::size_t asked, int threads)
{
    return asked > 0 ? asked : defaultMemoryBudget(threads, memoryLimits());
}

}  // namespace magic_series
