// magic-series-exact: the exact number of magic series of each order asked for, one "order count" line each. This
// file reads the command line and hands over to the mode it asks for.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/hypercube.h"
#include "common/kernel_choice.h"
#include "common/messages.h"
#include "common/whole_lines.h"
#include "exact/program/modes.h"
#include "exact/program/order_arguments.h"
#include "exact/program/output.h"
#include "exact/residue/exact_count.h"
#include "exact/running/machine_limits.h"
#include "exact/running/out_of_memory.h"
#include "exact/running/process_group.h"
#include "exact/running/stop_signals.h"
#include "exact/storage/state_folder.h"

namespace {

using namespace magic_series;

// Constant texts only: nothing may be allocated before main, where running short of memory cannot be answered.
constexpr const char* usageLine = "magic-series-exact [OPTION]... [ORDER | FIRST-LAST]...";
static_assert(maxExactOrder == 10000, "the help names the largest order");

const char* const helpText = "Print the exact number of magic series of each order asked for (0 to 10000):\n"
                             "sets of n distinct integers from 1 to n*n whose sum is n(n*n+1)/2. One line an\n"
                             "order, in ascending order, as soon as it is known: the order, a blank, the\n"
                             "count. Without orders: orders 2 to 25.\n"
                             "\n"
                             "Long runs:\n"
                             "  --state DIR        keep each finished group of primes in DIR and take from\n"
                             "                     there those already finished: a stopped run goes on\n"
                             "  --save-every TIME  with --state: save the work in progress this often (90s,\n"
                             "                     10m, 2h; 0: only when stopped); 30m by default. SIGTERM,\n"
                             "                     SIGINT and SIGUSR1 save and stop the run (exit status 75)\n"
                             "  --part K/N         work out only share K of N into DIR, and print nothing\n"
                             "  --join             print the counts whose groups are all in DIR; work out\n"
                             "                     nothing, and name the groups missing (exit status 1)\n"
                             "  --status           tell which shares in DIR are done, at work, stopped part\n"
                             "                     way or not started, and what to submit again\n"
                             "  --progress[=TIME]  where standard error is no terminal (a batch job's log),\n"
                             "                     write the progress line every TIME (1m by default)\n"
                             "  --estimate         count nothing: time this machine for a second or two and\n"
                             "                     tell what the run takes, here and on a cluster\n"
                             "\n"
                             "Resources:\n"
                             "  --threads N        worker threads; one for each CPU it may run on by default\n"
                             "  --memory SIZE      the most working space of all threads (1500M, 4G); by\n"
                             "                     default 768M a thread, within the machine's memory and a\n"
                             "                     batch job's limit. Less is counted in batches, slower\n"
                             "  --output FILE      write the counts to FILE, a failed write said (exit 1)\n"
                             "\n"
                             "What is counted, and how:\n"
                             "  --dimension D      the series of the hypercubes of dimension D: n numbers\n"
                             "                     from 1 to n^D summing to n(n^D+1)/2; 3 for the cubes, 2\n"
                             "                     (the squares) by default\n"
                             "  --method M         stream (passes whose cost grows with n^D), recurrence\n"
                             "                     (products of polynomials, whose cost grows with n alone),\n"
                             "                     or auto, the default: the cheaper on this machine\n"
                             "  --check FILE       check a table of lines \"n a(n)\" ('-': standard input)\n"
                             "                     modulo 16 primes drawn at random; name each wrong line\n"
                             "  --approximate      print each count's leading digits at once, for any order\n"
                             "                     from 1 to 10^9, as far as the expansion vouches for them\n"
                             "  --digits D         with --approximate: D digits (1 to 300), 30 by default\n"
                             "\n"
                             "  -h, --help         print this help and exit\n"
                             "  -V, --version      print the version and exit\n"
                             "\n"
                             "Every count printed is proven: each order is worked out modulo one group of\n"
                             "primes more than it needs, and a wrong group is named rather than printed.\n"
                             "Under mpirun, magic-series-exact-mpi shares the work among its processes.\n"
                             "\n"
                             "The largest order of each dimension (the recurrence's cost grows with the order\n"
                             "and the primes, the stream's with n^D as well):\n";

// The rest of the help, after the largest order of each dimension.
const char* const helpTextEnd = "\n"
                                "Exit status: 0 when every count is printed; 1 when the output or the state\n"
                                "folder cannot be written, a state file is damaged or does not belong, --join\n"
                                "finds groups missing, a count is not proven, or memory runs out; 2 for an\n"
                                "argument refused; 75 when a signal stopped a run with --state, its work saved:\n"
                                "run the same command again to go on. With --check: 0 when every line agrees,\n"
                                "1 when one is wrong, 3 when the table cannot be checked.\n"
                                "\n"
                                "Full documentation: man magic-series-exact\n";

// "  dimensions 1 and 2: 10000; 3: 5592; ...", in lines of fewer than 80 columns: dimensions 1 to 12 and then a few
// more up to the largest, those whose largest order is the same together.
std::string largestOrdersText()
{
    std::vector<int> shown;
    for (int dimension = 1; dimension <= 12; ++dimension) {
        shown.push_back(dimension);
    }
    for (const int dimension : {15, 20, 30, 50, 100, 200, 500}) {
        shown.push_back(dimension);
    }
    shown.push_back(largestCountedDimension());
    std::string text;
    std::string line = "  dimensions";
    for (std::size_t k = 0; k < shown.size();) {
        std::size_t last = k;
        while (last + 1 < shown.size() && shown[last + 1] == shown[last] + 1 &&
               largestCountedOrder(shown[last + 1]) == largestCountedOrder(shown[k])) {
            ++last;
        }
        std::string item = " ";
        item.append(std::to_string(shown[k]));
        if (last > k) {
            item.append(last == k + 1 ? " and " : " to ").append(std::to_string(shown[last]));
        }
        item.append(": ").append(std::to_string(largestCountedOrder(shown[k])));
        item.append(last + 1 < shown.size() ? (shown[last + 1] > shown[last] + 1 ? "; ...;" : ";") : "\n");
        if (line.size() + item.size() > 79) {
            text.append(line).append("\n");
            line.assign(1, ' ');
        }
        line += item;
        k = last + 1;
    }
    return text + line;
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

// Prints --help or --version; a failed write gets its one line too.
int printText(const std::string& text, const char* what)
{
    if (!writeWholeLines(text)) {
        complain(std::string("cannot write the ") + what + ": " + std::strerror(errno));
        return 1;
    }
    return 0;
}

// The option that names a mode, for the line that refuses it under mpirun.
const char* modeOption(ProgramMode mode)
{
    switch (mode) {
    case ProgramMode::join:
        return "--join";
    case ProgramMode::status:
        return "--status";
    case ProgramMode::check:
        return "--check";
    case ProgramMode::approximate:
        return "--approximate";
    case ProgramMode::estimate:
        return "--estimate";
    default:
        return "";
    }
}

// Whether the request can be carried out by these processes; if not, the line that says why.
std::string launchProblem(const OrderRequest& request, const ProcessGroup& processes)
{
    if (processes.size <= 1) {
        return "";
    }
    if (request.share) {
        return "--part is for separate runs; under mpirun the processes share the work themselves";
    }
    if (request.mode != ProgramMode::count) {
        return std::string(modeOption(request.mode)) + " is for a single process, not for a launch of several";
    }
    return "";
}

// Why the run may not write its counts to --output, or "": a file it reads or writes besides.
std::string outputProblem(const OrderRequest& request)
{
    if (!request.outputFile.empty() && !request.stateFolder.empty() &&
        isStateFolderFile(request.stateFolder, request.outputFile)) {
        // Opening it for the counts would empty a file the run reads or writes.
        return "--output '" + shownArgument(request.outputFile) + "' is a file of state folder " +
               shownArgument(request.stateFolder);
    }
    if (!request.checkFile.empty() && !request.outputFile.empty() &&
        isSameFile(request.checkFile, request.outputFile)) {
        return "--output '" + shownArgument(request.outputFile) + "' is the table that --check reads";
    }
    return "";
}

// Whether the run saves its streams when stopped: then the stop signals stay caught, from the start of main on.
bool savesStreams(const OrderRequest& request)
{
    return request.mode == ProgramMode::count && !request.stateFolder.empty();
}

// The program's status where the request cannot be carried out here, said by the first process; else nothing.
std::optional<int> refusal(const OrderRequest& request, const ProcessGroup& processes, bool speaks)
{
    switch (request.mode) {
    case ProgramMode::help:
        return speaks
                   ? printText(std::string("Usage: ") + usageLine + "\n" + helpText + largestOrdersText() + helpTextEnd,
                               "help")
                   : 0;
    case ProgramMode::version:
        return speaks ? printText(versionText("magic-series-exact", MAGIC_SERIES_VERSION), "version") : 0;
    case ProgramMode::refused:
        if (speaks) {
            refuse(request.error);
        }
        return 2;
    default:
        break;
    }
    if (const std::string problem = launchProblem(request, processes); !problem.empty()) {
        if (speaks) {
            refuse(problem);
        }
        return 2;
    }
    if (const std::string problem = outputProblem(request); !problem.empty()) {
        if (speaks) {
            refuse(problem);
        }
        return 2;
    }
    return std::nullopt;
}

// The modes of a single process that write into --output as they go: it is opened before and finished after.
int singleProcessMode(const OrderRequest& request, int threads)
{
    std::string error;
    if (!request.outputFile.empty() && !openOutputFile(request.outputFile, error)) {
        complain(error);
        return 1;
    }
    int status = 0;
    switch (request.mode) {
    case ProgramMode::approximate:
        status = approximateMode(request);
        break;
    case ProgramMode::status:
        status = statusMode(request);
        break;
    case ProgramMode::join:
        status = joinMode(request);
        break;
    default:
        status = estimateMode(request, threads);
        break;
    }
    if (!request.outputFile.empty() && status == 0 && !finishOutputFile(error)) {
        complain(error);
        return 1;
    }
    return status;
}

// Where --threads asks for more workers than there are CPUs to run them, a note says they take turns.
void noteThreadsBeyondCpus(const OrderRequest& request, bool speaks)
{
    const bool works = request.mode == ProgramMode::count || request.mode == ProgramMode::check;
    if (request.threads && *request.threads > availableCpus() && speaks && works) {
        complain("note: --threads " + std::to_string(*request.threads) + " runs " + std::to_string(*request.threads) +
                 " workers on the " + counted(availableCpus(), "CPU", "CPUs") +
                 " this process may use, where they take turns");
    }
}

// Whether this launch can run the program at all; if not, the status it ends with (said by the first process).
std::optional<int> launchRefusal(const ProcessGroup& processes, bool speaks)
{
    if (processes.launchedWithoutMpi) {
        if (speaks) {
            complain("started by an MPI launcher, but built without MPI: under mpirun, run magic-series-exact-mpi "
                     "(package magic-series-mpi)");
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
    return std::nullopt;
}

int run(int argc, char** argv)
{
    const ProcessGroup processes = joinProcessGroup(argc, argv);
    // Again, in case starting MPI set signal handlers of its own.
    catchStopSignals();
    const bool speaks = processes.rank == 0;  // under mpirun, only the first process talks
    if (const std::optional<int> status = launchRefusal(processes, speaks)) {
        return *status;
    }
    const OrderRequest request = readOrderArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (!savesStreams(request)) {
        releaseStopSignals();
    }
    // A kernel named that this processor cannot run is refused before any work, rather than replaced by another.
    const KernelChoice kernel = chooseKernel(std::getenv(kernelVariable));
    if (!kernel.refusal.empty() && request.mode != ProgramMode::help && request.mode != ProgramMode::version) {
        if (speaks) {
            complain(kernel.refusal);
        }
        leaveProcessGroup(processes);
        return 2;
    }
    if (const std::optional<int> status = refusal(request, processes, speaks)) {
        leaveProcessGroup(processes);  // every process reads the same arguments and ends the same way
        return *status;
    }
    const int threads = request.threads.value_or(defaultThreads());
    noteThreadsBeyondCpus(request, speaks);
    switch (request.mode) {
    case ProgramMode::count:
        return countOrdersMode(request, processes, threads);  // opens --output itself, on the first process only
    case ProgramMode::check:
        return checkMode(request, threads);  // opens --output itself, once the table is read
    default:
        return singleProcessMode(request, threads);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    catchStopSignals();
    holdStandardDescriptors();
    std::signal(SIGXFSZ, SIG_IGN);  // a file-size limit is a full disk: the write fails, and the run says so
    giveMemoryBackWhole();
    endRunsOutOfMemoryWithOneLine();
    return run(argc, argv);
}
