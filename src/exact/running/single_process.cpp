// Built without MPI: every run is one process. One started by an MPI launcher all the same would print every count
// once per process, so it is told apart, by the variables launchers set, and refused.
#include <cstdlib>
#include <string>

#include "exact/running/process_group.h"

namespace magic_series {

ProcessGroup joinProcessGroup(int&, char**&)
{
    ProcessGroup processes;
    for (const char* name : {"OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK"}) {
        if (const char* rank = std::getenv(name)) {
            processes.launchedWithoutMpi = true;
            processes.rank = std::string(rank) == "0" ? 0 : 1;  // only the first says so
        }
    }
    return processes;
}

GroupExchange groupExchange(const ProcessGroup&, std::vector<OrderProgress>&)
{
    return {};
}

MethodRates firstProcessRates(const ProcessGroup&, const MethodRates& rates)
{
    return rates;
}

int agreeBeforeCounting(const ProcessGroup&, int status, std::string&)
{
    return status;
}

int agreeAfterCounting(const ProcessGroup&, int status, std::string&)
{
    return status;
}

void leaveProcessGroup(const ProcessGroup&) {}

}  // namespace magic_series
