// magic-series-exact: the exact number of magic series of each order asked for, one "order count" line each.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "exact/check_table.h"
#include "exact/count_orders.h"
#include "exact/exact_count.h"
#include "exact/order_arguments.h"
#include "exact/out_of_memory.h"
#include "exact/process_group.h"
#include "exact/state_folder.h"

namespace {

using namespace magic_series;

// Constant texts only: nothing may be allocated before main, where running short of memory cannot be answered.
constexpr const char* usageLine = "magic-series-exact [OPTION]... [ORDER | FIRST-LAST]... (orders 0 to 2000)";
static_assert(maxExactOrder == 2000, "the usage names the largest order");

const char* const helpText =
    "Prints the exact number of magic series of each order asked for: sets of n distinct integers\n"
    "from 1 to n*n whose sum is n(n*n+1)/2. One line per order, in ascending order, as soon as it is\n"
    "known: the order, one blank, the count. Without orders: orders 2 to 25.\n"
    "\n"
    "  --state DIR    keep each finished group of primes in DIR, and take from there the groups\n"
    "                 already finished: a stopped run goes on where it stopped\n"
    "  --part K/N     work out only the K-th of N shares of the groups, into --state DIR, and\n"
    "                 print nothing; a run with --join then prints the counts from DIR\n"
    "  --join         with --state: print the counts whose groups are all in DIR, work out\n"
    "                 nothing, and name the groups that are missing (exit status 1)\n"
    "  --threads N    worker threads; by default one for each CPU this process may run on\n"
    "  --memory SIZE  the most working space the threads hold at once, such as 1500M or 4G; by\n"
    "                 default 768M a thread, at most half of this machine's memory. Orders that\n"
    "                 need more are counted in batches, which takes longer\n"
    "  --check FILE   check a table of counts, lines \"n a(n)\" ('-': standard input): each order\n"
    "                 modulo 16 primes drawn at random; name each line that is wrong\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n"
    "\n"
    "Under mpirun the processes share the groups, and the first prints each count as soon as\n"
    "all its groups have arrived.\n"
    "\n"
    "The orders asked for share their work: a table of orders 0 to N takes about twice as long\n"
    "as order N alone.\n"
    "\n"
    "Every count is proven before it is printed: each order is worked out modulo one group of\n"
    "primes more than it needs, so that a wrong group is found, and named, rather than printed.\n"
    "\n"
    "Exit status: 0 when every count is printed; 1 when the output or the state folder cannot be\n"
    "written, a file in the state folder is damaged or does not belong there, --join finds groups\n"
    "missing, an order's residues do not prove its count, or memory runs out; 2 for an argument\n"
    "that is not an order, a range of orders or an option, and for an MPI launch whose processes\n"
    "were given different arguments or that this build cannot join. With --check: 0 when every\n"
    "line agrees, 1 when a line is wrong, 3 when the table cannot be checked: it cannot be read,\n"
    "a line is not \"n a(n)\" or out of order, an order is above 2000, or memory runs out.\n";

void complain(const char* text)
{
    std::fprintf(stderr, "magic-series-exact: %s\n", text);
}

void complain(const std::string& text)
{
    complain(text.c_str());
}

// A descriptor from 0 to 2 that the program was started without would be the first one a file of its own gets, and
// the counts would go into that file. Each is taken by /dev/null, read-only: writing to it fails, as it would have.
void holdStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDONLY) != fd) {
            std::_Exit(1);  // no /dev/null: nothing can be said, and nothing is safe to write
        }
    }
}

// Writes all of `text` to standard output, or none of it where standard output is a regular file: a line cut short
// by a full disk could be read as a smaller count, so it is cut back off. False, with errno, if it failed.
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

// On a terminal, a line on standard error telling how far a slow order has got and about how long it still
// needs; erased before each count is printed. Never shown for an order that takes less than a second, and never
// on standard output.
struct ProgressLine {
    bool terminal = false;
    std::chrono::steady_clock::time_point runStart = std::chrono::steady_clock::now();
    int order = -1;
    std::chrono::steady_clock::time_point orderStart;
    std::size_t shownLength = 0;
};

// "3 h 12 min", "12 min", "40 s": as precise as an estimate deserves.
std::string roughDuration(double seconds)
{
    const long whole = static_cast<long>(seconds + 0.5);
    if (whole >= 3600) {
        return std::to_string(whole / 3600) + " h " + std::to_string(whole % 3600 / 60) + " min";
    }
    if (whole >= 60) {
        return std::to_string((whole + 30) / 60) + " min";
    }
    return std::to_string(whole) + " s";
}

// "order 700: 37%, about 2 min left"; with several orders, the time left is that of all of them:
// "order 700: 37%, all orders: 81%, about 40 min left". A run's fraction below 0 means a single order.
void showProgress(ProgressLine& line, int order, double orderFraction, double runFraction)
{
    const auto now = std::chrono::steady_clock::now();
    if (order != line.order) {
        line.order = order;
        line.orderStart = now;
    }
    const double orderElapsed = std::chrono::duration<double>(now - line.orderStart).count();
    if (!line.terminal || orderElapsed < 1.0) {
        return;
    }
    const auto percent = [](double fraction) {
        return std::to_string(std::clamp(static_cast<int>(fraction * 100.0), 0, 99)) + "%";
    };
    std::string text = "order " + std::to_string(order) + ": " + percent(orderFraction);
    double elapsed = orderElapsed;
    double fraction = orderFraction;
    if (runFraction >= 0.0) {
        text += ", all orders: " + percent(runFraction);
        elapsed = std::chrono::duration<double>(now - line.runStart).count();
        fraction = runFraction;
    }
    if (fraction > 0.001) {
        text += ", about " + roughDuration(elapsed * (1.0 - fraction) / fraction) + " left";
    }
    const std::size_t shown = text.size();
    text.resize(std::max(shown, line.shownLength), ' ');  // blanks over the end of a longer line before
    std::fprintf(stderr, "\r%s", text.c_str());
    std::fflush(stderr);
    line.shownLength = shown;
}

void eraseProgress(ProgressLine& line)
{
    if (line.shownLength > 0) {
        std::fprintf(stderr, "\r%s\r", std::string(line.shownLength, ' ').c_str());
        std::fflush(stderr);
        line.shownLength = 0;
    }
    line.order = -1;
}

// glibc raises its threshold for giving a large block a mapping of its own each time such a block is freed; after
// that a group's working space comes from the heap, which may keep it from the system once fragmented. A fixed
// threshold keeps each group's space a mapping of its own, given back whole when the group is done, so what one
// group leaves behind never keeps the next from fitting. And one heap for all threads: glibc reserves 64 MiB of
// address space for each further heap it makes for a thread, and keeps it after the thread has ended.
void giveMemoryBackWhole()
{
#if defined(__GLIBC__) && defined(M_MMAP_THRESHOLD) && defined(M_ARENA_MAX)
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_ARENA_MAX, 1);
#endif
}

// Prints --help or --version; a failed write gets its one line too.
int printText(const std::string& text, const char* what)
{
    if (!writeWhole(text)) {
        complain(std::string("cannot write the ") + what + ": " + std::strerror(errno));
        return 1;
    }
    return 0;
}

// The line for an order whose residues do not prove a count.
std::string unprovenLine(const OrderProgress& order, long wrongGroup)
{
    const std::string start = "order " + std::to_string(order.plan.order) + ": ";
    if (wrongGroup < 0) {
        return start + "its groups of primes disagree, and no single group explains it; its count is not printed";
    }
    const std::string& source = order.sources[static_cast<std::size_t>(wrongGroup)];
    return start + "its group " + std::to_string(wrongGroup) + " (" +
           (source.empty() ? "worked out by this run" : "from " + source) +
           ") is wrong: the other groups agree without it; its count is not printed";
}

// Takes what the state folder holds, and makes it ready for what this run will write there (nothing, when every
// group of its share is known: then a folder it can only read will do).
void readStateFolder(std::vector<OrderProgress>& orders,
                     CountSettings& settings,
                     StateFolder& folder,
                     const std::string& path)
{
    if (stateFolderExists(path)) {
        for (OrderProgress& order : orders) {
            readFinishedGroups(path, order);
        }
    }
    bool writes = false;
    for (const OrderProgress& order : orders) {
        for (std::size_t group = 0; group < order.known.size(); ++group) {
            writes = writes || (!order.known[group] && static_cast<int>(group) % settings.shares == settings.share);
        }
    }
    if (writes) {
        folder = prepareStateFolder(path, settings.share + 1, settings.shares);
        settings.stateFolder = &folder;
    }
}

// The line that says why counting stopped, or "" when it finished.
std::string failureLine(const CountResult& result, const std::vector<OrderProgress>& orders, int writeError)
{
    switch (result.outcome) {
    case CountOutcome::finished:
        return "";
    case CountOutcome::stopped:
        return std::string("cannot write the counts: ") + std::strerror(writeError);
    case CountOutcome::outOfMemory:
        return "not enough memory to count order " + std::to_string(result.failedOrder);
    case CountOutcome::stateFailed:
    case CountOutcome::stoppedElsewhere:
        return result.error;
    case CountOutcome::unproven:
        break;
    }
    for (const OrderProgress& order : orders) {
        if (order.plan.order == result.failedOrder) {
            return unprovenLine(order, result.wrongGroup);
        }
    }
    return "";
}

// One worker for each CPU this process may run on: its affinity mask, which taskset, Slurm's task plugins and
// cgroup cpusets set.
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

// --join: prints every order whose groups are all in the folder, and works out and writes nothing.
int printFromFolder(std::vector<OrderProgress>& orders, const std::string& folder)
{
    int shares = 0;
    try {
        if (!stateFolderExists(folder)) {
            complain("cannot read state folder " + shownArgument(folder) + ": " + std::strerror(ENOENT));
            return 1;
        }
        for (OrderProgress& order : orders) {
            // The shares the files were written in: named only when every file that says tells the same.
            const int orderShares = readFinishedGroups(folder, order);
            if (orderShares != 0 && shares != -1) {
                shares = shares == 0 || shares == orderShares ? orderShares : -1;
            }
        }
    } catch (const StateError& error) {
        complain(error.what());
        return 1;
    }
    for (const OrderProgress& order : orders) {
        if (std::find(order.known.begin(), order.known.end(), 0) != order.known.end()) {
            continue;
        }
        const ProvenCount proven = proveCount(order.plan, order.residues);
        if (!proven.proven) {
            complain(unprovenLine(order, proven.wrongGroup));
            return 1;
        }
        if (!writeWhole(std::to_string(order.plan.order) + " " + proven.count.get_str() + "\n")) {
            complain(std::string("cannot write the counts: ") + std::strerror(errno));
            return 1;
        }
    }
    const std::string missing = missingGroups(folder, orders, shares);
    if (!missing.empty()) {
        complain(missing);
        return 1;
    }
    return 0;
}

// The most working space one worker's stream takes: --memory shared among the workers, or by default 768 MiB each,
// and no more than half of the machine's memory in all.
std::size_t streamBudget(const OrderRequest& request, int threads)
{
    if (request.memory > 0) {
        return std::max<std::size_t>(request.memory / static_cast<std::uint64_t>(threads), 1);
    }
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    const std::size_t physical =
        pages > 0 && pageSize > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize) : 0;
    const std::size_t perThread = std::size_t{768} << 20;
    return physical > 0 ? std::min(perThread, physical / 2 / static_cast<std::size_t>(threads)) : perThread;
}

// All of a file, or of standard input for "-". False, with errno, when it cannot be read.
bool readWholeFile(const std::string& path, std::string& text)
{
    const int fd = path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buffer[1 << 16];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) != 0) {
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const int error = errno;
            if (fd != STDIN_FILENO) {
                close(fd);
            }
            errno = error;
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    if (fd != STDIN_FILENO) {
        close(fd);
    }
    return true;
}

std::string counted(long number, const char* one, const char* several)
{
    return std::to_string(number) + " " + (number == 1 ? one : several);
}

// --check: works out the table's orders modulo primes drawn at random, in shared streams, and names each line whose
// count disagrees with them.
int checkTable(const OrderRequest& request, int threads)
{
    const std::string name = request.checkFile == "-" ? "standard input" : shownArgument(request.checkFile);
    std::string text;
    if (!readWholeFile(request.checkFile, text)) {
        complain("cannot read " + name + ": " + std::strerror(errno));
        return 3;
    }
    const Table table = readTable(text, name);
    if (!table.error.empty()) {
        complain(table.error);
        return 3;
    }
    const std::vector<std::uint32_t> primes = randomPrimes();
    std::vector<OrderProgress> orders;
    for (const TableLine& line : table.lines) {
        OrderProgress order{{line.order, orderTarget(line.order), primes}, {}, {}, {}};
        order.residues.resize(primes.size());
        order.known.resize(checkGroups);
        order.sources.resize(checkGroups);
        orders.push_back(std::move(order));
    }
    CountSettings settings;
    settings.threads = threads;
    settings.handsBackCounts = false;
    settings.streamBytes = streamBudget(request, threads);
    ProgressLine progress;
    progress.terminal = isatty(STDERR_FILENO) != 0;
    const CountResult result = countOrders(
        orders,
        settings,
        [](int, const mpz_class&) { return true; },
        [&](int order, double orderFraction, double runFraction) {
            showProgress(progress, order, orderFraction, orders.size() > 1 ? runFraction : -1.0);
        });
    eraseProgress(progress);
    if (result.outcome == CountOutcome::outOfMemory) {
        complain("not enough memory to check order " + std::to_string(result.failedOrder));
        return 3;
    }
    std::string report;
    long wrong = 0;
    for (std::size_t k = 0; k < orders.size(); ++k) {
        const TableLine& line = table.lines[k];
        if (!countAgrees(line.order, line.count, primes, orders[k].residues)) {
            report += "line " + std::to_string(line.lineNumber) + ": the count of order " + std::to_string(line.order) +
                      " is wrong\n";
            ++wrong;
        }
    }
    report += "checked " + counted(static_cast<long>(orders.size()), "order", "orders") + " against " +
              std::to_string(primes.size()) +
              " primes: " + (wrong == 0 ? "all agree" : counted(wrong, "is wrong", "are wrong")) + "\n";
    if (!writeWhole(report)) {
        complain(std::string("cannot write the result: ") + std::strerror(errno));
        return 3;
    }
    return wrong == 0 ? 0 : 1;
}

// Whether the request can be carried out by these processes; if not, the line that says why.
std::string launchProblem(const OrderRequest& request, const ProcessGroup& processes)
{
    if (processes.size > 1 && request.parts > 0) {
        return "--part is for separate runs; under mpirun the processes share the work themselves";
    }
    if (processes.size > 1 && request.join) {
        return "--join is for a single process, not for a launch of several";
    }
    if (processes.size > 1 && !request.checkFile.empty()) {
        return "--check is for a single process, not for a launch of several";
    }
    return "";
}

int run(int argc, char** argv)
{
    const ProcessGroup processes = joinProcessGroup(argc, argv);
    const bool speaks = processes.rank == 0;  // under mpirun, only the first process talks
    if (processes.launchedWithoutMpi) {
        if (speaks) {
            complain("started by an MPI launcher, but built without MPI: run it without mpirun, or build it where "
                     "libopenmpi-dev is installed");
        }
        return 2;
    }
    if (!processes.sameArguments) {
        if (speaks) {
            complain("the processes of this MPI launch were given different arguments");
        }
        leaveProcessGroup(processes);
        return 2;
    }
    const OrderRequest request = readOrderArguments(std::vector<std::string>(argv + 1, argv + argc));
    int status = 0;
    switch (request.action) {
    case OrderRequest::Action::refuse:
        if (speaks) {
            complain(request.error + "; usage: " + usageLine);
        }
        status = 2;
        break;
    case OrderRequest::Action::help:
        status = speaks ? printText(std::string("Usage: ") + usageLine + "\n" + helpText, "help") : 0;
        break;
    case OrderRequest::Action::version:
        status = speaks ? printText(std::string("magic-series-exact ") + MAGIC_SERIES_VERSION + "\n", "version") : 0;
        break;
    case OrderRequest::Action::count:
        if (!launchProblem(request, processes).empty()) {
            if (speaks) {
                complain(launchProblem(request, processes));
            }
            status = 2;
        }
        break;
    }
    if (request.action != OrderRequest::Action::count || status != 0) {
        leaveProcessGroup(processes);  // every process reads the same arguments and ends the same way
        return status;
    }

    const int threads = request.threads > 0 ? request.threads : availableCpus();
    if (!request.checkFile.empty()) {
        return checkTable(request, threads);
    }
    std::vector<OrderProgress> orders;
    for (const int n : request.orders) {
        orders.push_back(startOrder(n));
    }
    if (request.join) {
        return printFromFolder(orders, request.stateFolder);
    }
    CountSettings settings;
    settings.threads = threads;
    settings.streamBytes = streamBudget(request, threads);
    if (request.parts > 0) {
        settings.share = request.part - 1;
        settings.shares = request.parts;
    } else if (processes.size > 1) {
        settings.share = processes.rank;
        settings.shares = processes.size;
    }
    settings.handsBackCounts = request.parts == 0 && speaks;
    StateFolder folder;
    std::string error;
    if (!request.stateFolder.empty()) {
        try {
            readStateFolder(orders, settings, folder, request.stateFolder);
        } catch (const StateError& failure) {
            status = 1;
            error = failure.what();
        }
    }
    status = agreeBeforeCounting(processes, status, error);
    if (status != 0) {
        if (speaks) {
            complain(error);
        }
        leaveProcessGroup(processes);
        return status;
    }

    ProgressLine progress;
    progress.terminal = speaks && isatty(STDERR_FILENO) != 0;
    int writeError = 0;
    const auto printCount = [&](int order, const mpz_class& count) {
        eraseProgress(progress);
        if (!writeWhole(std::to_string(order) + " " + count.get_str() + "\n")) {
            writeError = errno;
            return false;
        }
        return true;
    };
    const auto onProgress = [&](int order, double orderFraction, double runFraction) {
        showProgress(progress, order, orderFraction, orders.size() > 1 ? runFraction : -1.0);
    };
    const CountResult result = countOrders(orders, settings, printCount, onProgress, groupExchange(processes, orders));
    eraseProgress(progress);
    error = failureLine(result, orders, writeError);
    const bool stoppedByOthers = result.outcome == CountOutcome::stoppedElsewhere && !speaks;
    status = agreeAfterCounting(processes, error.empty() || stoppedByOthers ? 0 : 1, error);
    if (speaks && status != 0) {
        complain(error);
    }
    leaveProcessGroup(processes);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    holdStandardDescriptors();
    std::signal(SIGXFSZ, SIG_IGN);  // a file-size limit is a full disk: the write fails, and the run says so
    giveMemoryBackWhole();
    endRunsOutOfMemoryWithOneLine();
    return run(argc, argv);
}
