// Built without MPI: every run is one process.
#include <cstdlib>

#include "exact/process_group.h"

namespace magic_series {

ProcessGroup joinProcessGroup(int&, char**&)
{
    return {};
}

bool gatherGroups(const ProcessGroup&, std::vector<OrderProgress>&)
{
    return true;
}

void leaveProcessGroup(const ProcessGroup&) {}

void abandonProcessGroup(const ProcessGroup&, int status)
{
    std::exit(status);
}

}  // namespace magic_series
