// magic-series-exact: the exact number of magic series of each order asked for, one "order count" line each. This
// file reads the command line and hands over to the mode it asks for.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/hypercube.h"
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
constexpr const char* usageLine = "magic-series-exact [OPTION]... [ORDER | FIRST-LAST]... (orders 0 to 10000)";
static_assert(maxExactOrder == 10000, "the usage and the help name the largest order");

const char* const helpText =
    "Prints the exact number of magic series of each order asked for: sets of n distinct integers\n"
    "from 1 to n*n whose sum is n(n*n+1)/2. One line per order, in ascending order, as soon as it is\n"
    "known: the order, one blank, the count. Without orders: orders 2 to 25.\n"
    "\n"
    "  --state DIR    keep each finished group of primes in DIR, and take from there the groups\n"
    "                 already finished: a stopped run goes on where it stopped\n"
    "  --save-every DURATION\n"
    "                 with --state: save each stream of work in progress to DIR this often,\n"
    "                 such as 90s, 10m or 2h (0: only when stopped); 30m by default. SIGTERM,\n"
    "                 SIGINT and SIGUSR1 save every stream and stop the run with exit status 75\n"
    "  --part K/N     work out only the K-th of N shares of the groups, into --state DIR, and\n"
    "                 print nothing; a run with --join then prints the counts from DIR\n"
    "  --join         with --state: print the counts whose groups are all in DIR, work out\n"
    "                 nothing, and name the groups that are missing (exit status 1)\n"
    "  --status       with --state: tell which shares are done, at work (how far, saved\n"
    "                 when), stopped part way or not started, and the job array to submit\n"
    "                 again; work out nothing\n"
    "  --threads N    worker threads; by default one for each CPU this process may run on.\n"
    "                 Threads beyond the groups of primes share a group's passes\n"
    "  --memory SIZE  the most working space the threads hold at once, such as 1500M or 4G; by\n"
    "                 default 768M a thread, at most half of this machine's memory, or, in a\n"
    "                 control group with a memory limit (a batch job's), that limit less an\n"
    "                 eighth and 64M. Orders that need more are counted in batches, which\n"
    "                 takes longer\n"
    "  --output FILE  write the counts to FILE rather than to standard output: under mpirun,\n"
    "                 where standard output passes through the launcher, only so is a failed\n"
    "                 write seen (and said, with exit status 1). Never a file of the state folder\n"
    "  --check FILE   check a table of counts, lines \"n a(n)\" ('-': standard input): each order\n"
    "                 modulo 16 primes drawn at random; name each line that is wrong\n"
    "  --estimate     count nothing: time the work on this machine for a second or two, then\n"
    "                 print what the run takes here and how to share it out on a cluster, then\n"
    "                 for each order its groups of primes, CPU seconds, wall seconds here and\n"
    "                 bytes per thread\n"
    "  --approximate  print each count's leading digits, \"10000 2.945...e44330\", from an\n"
    "                 expansion at its centre, for any order from 1 to 10^9, at once: as many\n"
    "                 as --digits asks for, or those it vouches for, with a note\n"
    "  --digits D     with --approximate: D digits (1 to 300), 30 by default\n"
    "  --dimension D  count the magic series of the hypercubes of dimension D, n distinct\n"
    "                 numbers from 1 to n^D whose sum is n(n^D+1)/2: 3 for the cubes; 2, the\n"
    "                 squares, by default. Each dimension's largest order is given below\n"
    "  --method M     stream: passes a table's orders share, whose cost grows with n^D;\n"
    "                 recurrence: products of polynomials, whose cost grows with n alone;\n"
    "                 auto (the default): the cheaper for each order, as --estimate shows.\n"
    "                 With --check, the method that checks the table\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n"
    "\n"
    "Under mpirun the processes share the groups, and the first prints each count as soon as\n"
    "all its groups have arrived.\n"
    "\n"
    "The orders asked for share their work: a table of orders 0 to N takes about one and a half\n"
    "times as long as order N alone.\n"
    "\n"
    "Orders go up to 10000, which already takes decades of CPU time. In other dimensions they go\n"
    "as far as their counts take no more primes than that (the recurrence's cost grows with the\n"
    "order and the primes, the stream's with n^D as well):\n";

// The rest of the help, after the largest order of each dimension.
const char* const helpTextEnd =
    "\n"
    "Every count is proven before it is printed: each order is worked out modulo one group of\n"
    "primes more than it needs, so that a wrong group is found, and named, rather than printed.\n"
    "\n"
    "Exit status: 0 when every count is printed; 1 when the output or the state folder cannot be\n"
    "written, a file in the state folder is damaged or does not belong there, --join finds groups\n"
    "missing, an order's residues do not prove its count, or memory runs out; 2 for an argument\n"
    "that is not an order, a range of orders or an option, and for an MPI launch whose processes\n"
    "were given different arguments or that this build cannot join. With --check: 0 when every\n"
    "line agrees, 1 when a line is wrong or the result cannot be written, 3 when the table\n"
    "cannot be checked: it cannot be read, a line is not \"n a(n)\" or out of order, an order is\n"
    "above its dimension's largest (or the stream's, with --method stream), or memory runs out.\n"
    "--output is then left as it was.\n"
    "75 when a signal stopped a run with --state, its streams saved: run the same command again\n"
    "to go on from there.\n";

// "  dimensions 1 and 2: 10000; 3: 5592; ...", in lines of at most 90 columns: dimensions 1 to 12 and then a few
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
        if (line.size() + item.size() > 90) {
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

// Whether the request can be carried out by these processes; if not, the line that says why.
std::string launchProblem(const OrderRequest& request, const ProcessGroup& processes)
{
    if (processes.size > 1 && request.parts > 0) {
        return "--part is for separate runs; under mpirun the processes share the work themselves";
    }
    if (processes.size > 1 && request.join) {
        return std::string(request.status ? "--status" : "--join") +
               " is for a single process, not for a launch of several";
    }
    if (processes.size > 1 && !request.checkFile.empty()) {
        return "--check is for a single process, not for a launch of several";
    }
    if (processes.size > 1 && request.approximate) {
        return "--approximate is for a single process, not for a launch of several";
    }
    if (processes.size > 1 && request.estimate) {
        return "--estimate is for a single process, not for a launch of several";
    }
    return "";
}

// Whether the run saves its streams when stopped: then the stop signals stay caught, from the start of main on.
bool savesStreams(const OrderRequest& request)
{
    return request.action == OrderRequest::Action::count && !request.stateFolder.empty() && !request.join &&
           !request.estimate && request.checkFile.empty();
}

int run(int argc, char** argv)
{
    const ProcessGroup processes = joinProcessGroup(argc, argv);
    // Again, in case starting MPI set signal handlers of its own.
    catchStopSignals();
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
    if (!savesStreams(request)) {
        releaseStopSignals();
    }
    int status = 0;
    switch (request.action) {
    case OrderRequest::Action::refuse:
        if (speaks) {
            complain(request.error + "; usage: " + usageLine);
        }
        status = 2;
        break;
    case OrderRequest::Action::help:
        status =
            speaks ? printText(std::string("Usage: ") + usageLine + "\n" + helpText + largestOrdersText() + helpTextEnd,
                               "help")
                   : 0;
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
        } else if (!request.outputFile.empty() && !request.stateFolder.empty() &&
                   isStateFolderFile(request.stateFolder, request.outputFile)) {
            // Opening it for the counts would empty a file the run reads or writes.
            if (speaks) {
                complain("--output '" + shownArgument(request.outputFile) + "' is a file of state folder " +
                         shownArgument(request.stateFolder) + "; usage: " + usageLine);
            }
            status = 2;
        } else if (!request.checkFile.empty() && !request.outputFile.empty() &&
                   isSameFile(request.checkFile, request.outputFile)) {
            complain("--output '" + shownArgument(request.outputFile) +
                     "' is the table that --check reads; usage: " + usageLine);
            status = 2;
        }
        break;
    }
    if (request.action != OrderRequest::Action::count || status != 0) {
        leaveProcessGroup(processes);  // every process reads the same arguments and ends the same way
        return status;
    }

    const int threads = request.threads > 0 ? request.threads : defaultThreads();
    if (request.threads > availableCpus() && speaks && !request.estimate && !request.join && !request.approximate) {
        complain("note: --threads " + std::to_string(request.threads) + " runs " + std::to_string(request.threads) +
                 " workers on the " + counted(availableCpus(), "CPU", "CPUs") +
                 " this process may use, where they take turns");
    }
    if (request.checkFile.empty() && !request.join && !request.estimate && !request.approximate) {
        return countOrdersMode(request, processes, threads);  // opens --output itself, on the first process only
    }
    if (!request.checkFile.empty()) {
        return checkMode(request, threads);  // opens --output itself, once the table is read
    }
    // The modes of a single process.
    std::string error;
    if (!request.outputFile.empty() && !openOutputFile(request.outputFile, error)) {
        complain(error);
        return 1;
    }
    status = request.approximate ? approximateMode(request)
             : request.status    ? statusMode(request)
             : request.join      ? joinMode(request)
                                 : estimateMode(request, threads);
    if (!request.outputFile.empty() && status == 0 && !finishOutputFile(error)) {
        complain(error);
        return 1;
    }
    return status;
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
