// Under mpirun, the ranks of MPI_COMM_WORLD. A process started directly, not by a launcher, does not start MPI at
// all: it stays a single process.
//
// While counting, only each process's main thread calls MPI. A rank other than 0 sends each group it finishes to
// rank 0 at once (a few dozen bytes: [order's index, group, residues]), and at its end one message saying how it
// ended; rank 0 takes them in as it waits for the next order, checking every value before it is used, and prints
// each count as soon as its groups are all there. When rank 0 fails, it tells the others to stop.
#include <mpi.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "exact/running/process_group.h"

namespace magic_series {

namespace {

enum Tag { groupTag = 1, endedTag = 2, stopTag = 3 };

// The launch as rank 0 sees it while counting: which ranks have said how they ended.
struct Launch {
    std::vector<std::uint8_t> ended;
    std::string firstFailure;
};

Launch& launch()
{
    static Launch state;
    return state;
}

// Launchers tell their processes where they stand through these (Open MPI's own, and the PMI/PMIx ones).
bool startedByLauncher()
{
    for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK"}) {
        if (std::getenv(name) != nullptr) {
            return true;
        }
    }
    return false;
}

// Whether every process was given the arguments the first one was: the processes cut the work by what they were
// asked, so processes asked different things would join residues of different orders.
bool sameArgumentsEverywhere(int rank, int argc, char** argv)
{
    std::string mine;
    for (int a = 1; a < argc; ++a) {
        mine += argv[a];
        mine += '\0';
    }
    unsigned long length = mine.size();
    MPI_Bcast(&length, 1, MPI_UNSIGNED_LONG, 0, MPI_COMM_WORLD);
    std::string first = rank == 0 ? mine : std::string(length, '\0');
    MPI_Bcast(first.data(), static_cast<int>(length), MPI_CHAR, 0, MPI_COMM_WORLD);
    int same = first == mine ? 1 : 0;
    int everywhere = 0;
    MPI_Allreduce(&same, &everywhere, 1, MPI_INT, MPI_LAND, MPI_COMM_WORLD);
    return everywhere != 0;
}

// A status and a line, as one message: the status's decimal digits, a blank, the line.
std::string endedMessage(int status, const std::string& error)
{
    return std::to_string(status) + " " + error;
}

void readEndedMessage(const std::string& message, int& status, std::string& error)
{
    const std::size_t blank = message.find(' ');
    status = std::atoi(message.substr(0, blank).c_str());
    error = blank == std::string::npos ? "" : message.substr(blank + 1);
    if (status < 0 || status > 255 || (status != 0 && error.empty())) {
        status = 1;
        error = "a process of this MPI launch ended with a message that cannot be read";
    }
}

std::string receiveText(const MPI_Status& probed)
{
    int length = 0;
    MPI_Get_count(&probed, MPI_CHAR, &length);
    std::string text(static_cast<std::size_t>(std::max(length, 0)), '\0');
    MPI_Recv(text.data(), length, MPI_CHAR, probed.MPI_SOURCE, probed.MPI_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    return text;
}

// A finished group as it travels: its order's index, its number, its residues; every value checked before it is
// taken. False when it does not fit the orders of this run.
bool takeGroup(const std::vector<std::uint64_t>& message, int source, std::vector<OrderProgress>& orders)
{
    if (message.size() < 2 || message[0] >= orders.size()) {
        return false;
    }
    OrderProgress& order = orders[message[0]];
    if (message[1] >= static_cast<std::uint64_t>(groupCount(order.plan)) ||
        message.size() != 2 + static_cast<std::size_t>(groupSize(order.plan, static_cast<long>(message[1])))) {
        return false;
    }
    const auto group = static_cast<long>(message[1]);
    const PrimeGroup primes = primeGroup(order.plan, group);
    for (int l = 0; l < primes.size; ++l) {
        if (message[2 + static_cast<std::size_t>(l)] >= order.plan.primes[primes.first + static_cast<std::size_t>(l)]) {
            return false;
        }
    }
    std::copy_n(message.begin() + 2, primes.size, order.residues.begin() + static_cast<long>(primes.first));
    order.known[static_cast<std::size_t>(group)] = 1;
    order.sources[static_cast<std::size_t>(group)] = "process " + std::to_string(source) + " of this MPI launch";
    return true;
}

// Rank 0: every message that has arrived. Returns the line of a failure, or "".
std::string takeMessages(std::vector<OrderProgress>& orders)
{
    for (;;) {
        int waiting = 0;
        MPI_Status probed;
        MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &waiting, &probed);
        if (!waiting) {
            return "";
        }
        if (probed.MPI_TAG == groupTag) {
            int length = 0;
            MPI_Get_count(&probed, MPI_UINT64_T, &length);
            std::vector<std::uint64_t> message(static_cast<std::size_t>(std::max(length, 0)));
            MPI_Recv(
                message.data(), length, MPI_UINT64_T, probed.MPI_SOURCE, groupTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            if (!takeGroup(message, probed.MPI_SOURCE, orders)) {
                return "process " + std::to_string(probed.MPI_SOURCE) +
                       " of this MPI launch sent a group that does not belong to this run";
            }
            continue;
        }
        const std::string text = receiveText(probed);
        if (probed.MPI_TAG == endedTag) {
            int status = 0;
            std::string error;
            readEndedMessage(text, status, error);
            launch().ended[static_cast<std::size_t>(probed.MPI_SOURCE)] = 1;
            if (status != 0) {
                return error;
            }
        }
    }
}

// A rank other than 0: whether rank 0 has said to stop.
bool toldToStop()
{
    bool stop = false;
    for (;;) {
        int waiting = 0;
        MPI_Status probed;
        MPI_Iprobe(0, stopTag, MPI_COMM_WORLD, &waiting, &probed);
        if (!waiting) {
            return stop;
        }
        MPI_Recv(nullptr, 0, MPI_CHAR, 0, stopTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        stop = true;
    }
}

}  // namespace

ProcessGroup joinProcessGroup(int& argc, char**& argv)
{
    if (!startedByLauncher()) {
        return {};
    }
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    ProcessGroup processes;
    MPI_Comm_rank(MPI_COMM_WORLD, &processes.rank);
    MPI_Comm_size(MPI_COMM_WORLD, &processes.size);
    if (processes.size == 1) {
        MPI_Finalize();  // a launch of one is a single process
        return {};
    }
    processes.sameArguments = sameArgumentsEverywhere(processes.rank, argc, argv);
    launch().ended.assign(static_cast<std::size_t>(processes.size), 0);
    launch().ended[0] = 1;
    return processes;
}

GroupExchange groupExchange(const ProcessGroup& processes, std::vector<OrderProgress>& orders)
{
    GroupExchange exchange;
    if (processes.size == 1) {
        return exchange;
    }
    if (processes.rank == 0) {
        exchange.takeNews = [&orders] {
            return takeMessages(orders);
        };
        return exchange;
    }
    exchange.groupFinished = [&orders](std::size_t orderIndex, long group) {
        const OrderProgress& order = orders[orderIndex];
        const PrimeGroup primes = primeGroup(order.plan, group);
        std::vector<std::uint64_t> message = {orderIndex, static_cast<std::uint64_t>(group)};
        message.insert(message.end(),
                       order.residues.begin() + static_cast<long>(primes.first),
                       order.residues.begin() + static_cast<long>(primes.first) + primes.size);
        MPI_Send(message.data(), static_cast<int>(message.size()), MPI_UINT64_T, 0, groupTag, MPI_COMM_WORLD);
    };
    exchange.takeNews = [] {
        return toldToStop() ? std::string("stopped by the first process") : std::string();
    };
    return exchange;
}

MethodRates firstProcessRates(const ProcessGroup& processes, const MethodRates& rates)
{
    double both[] = {rates.stream, rates.recurrence};
    if (processes.size > 1) {
        MPI_Bcast(both, 2, MPI_DOUBLE, 0, MPI_COMM_WORLD);
    }
    return {both[0], both[1]};
}

int agreeBeforeCounting(const ProcessGroup& processes, int status, std::string& error)
{
    if (processes.size == 1) {
        return status;
    }
    int worst = 0;
    MPI_Allreduce(&status, &worst, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    if (worst == 0) {
        return 0;
    }
    // The first process that failed tells rank 0 its line.
    int mine = status != 0 ? processes.rank : processes.size;
    int first = 0;
    MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (first != 0 && processes.rank == first) {
        MPI_Send(error.data(), static_cast<int>(error.size()), MPI_CHAR, 0, endedTag, MPI_COMM_WORLD);
    }
    if (first != 0 && processes.rank == 0) {
        MPI_Status probed;
        MPI_Probe(first, endedTag, MPI_COMM_WORLD, &probed);
        error = receiveText(probed);
    }
    return worst;
}

int agreeAfterCounting(const ProcessGroup& processes, int status, std::string& error)
{
    if (processes.size == 1) {
        return status;
    }
    if (processes.rank != 0) {
        const std::string message = endedMessage(status, error);
        MPI_Send(message.data(), static_cast<int>(message.size()), MPI_CHAR, 0, endedTag, MPI_COMM_WORLD);
    } else {
        Launch& state = launch();
        if (status != 0) {
            for (int rank = 1; rank < processes.size; ++rank) {
                if (!state.ended[static_cast<std::size_t>(rank)]) {
                    MPI_Send(nullptr, 0, MPI_CHAR, rank, stopTag, MPI_COMM_WORLD);
                }
            }
        }
        // Whatever the others still send, until each has said how it ended; the first failure is the one told.
        while (std::find(state.ended.begin(), state.ended.end(), 0) != state.ended.end()) {
            MPI_Status probed;
            MPI_Probe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &probed);
            if (probed.MPI_TAG != endedTag) {
                int length = 0;
                MPI_Get_count(&probed, MPI_UINT64_T, &length);
                std::vector<std::uint64_t> unused(static_cast<std::size_t>(std::max(length, 0)));
                MPI_Recv(unused.data(),
                         length,
                         MPI_UINT64_T,
                         probed.MPI_SOURCE,
                         probed.MPI_TAG,
                         MPI_COMM_WORLD,
                         MPI_STATUS_IGNORE);
                continue;
            }
            const std::string text = receiveText(probed);
            state.ended[static_cast<std::size_t>(probed.MPI_SOURCE)] = 1;
            int theirStatus = 0;
            std::string theirError;
            readEndedMessage(text, theirStatus, theirError);
            if (status == 0 && theirStatus != 0) {
                status = theirStatus;
                error = theirError;
            }
        }
    }
    MPI_Bcast(&status, 1, MPI_INT, 0, MPI_COMM_WORLD);
    if (processes.rank != 0) {
        toldToStop();  // a stop sent while this process was ending
    }
    return status;
}

void leaveProcessGroup(const ProcessGroup& processes)
{
    if (processes.size > 1) {
        MPI_Finalize();
    }
}

}  // namespace magic_series
