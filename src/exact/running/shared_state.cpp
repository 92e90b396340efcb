// What the workers of one run share, and the few things each of them tells the others.
#include "exact/running/shared_state.h"

#include <algorithm>

namespace magic_series {

void stopWithError(SharedState& state, const std::string& error)
{
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (state.stateError.empty()) {
            state.stateError = error;
        }
    }
    state.stopping = true;
    state.changed.notify_all();
}

bool stopRequested(const SharedState& state)
{
    return state.settings.stopRequest != nullptr && state.settings.stopRequest->load();
}

bool finishGroup(SharedState& state, std::size_t orderIndex, long group, const std::vector<Residue>& counts)
{
    OrderProgress& order = state.orders[orderIndex];
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (order.known[static_cast<std::size_t>(group)]) {
            return !state.stopping;  // worked out alone before, when this order's batch did not fit
        }
    }
    const PrimeGroup place = primeGroup(order.plan, group);
    std::copy(counts.begin(), counts.end(), order.residues.begin() + static_cast<long>(place.first));
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        order.known[static_cast<std::size_t>(group)] = 1;
        --state.tallies[orderIndex].groupsLeft;
        state.finished.push_back({orderIndex, group});
    }
    state.changed.notify_all();
    return !state.stopping;
}

}  // namespace magic_series
