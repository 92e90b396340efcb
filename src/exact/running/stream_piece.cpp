// A stream of one group of primes over many orders, as a piece of a run: it goes on from the save in the state folder
// that holds its orders (with those of other runs' tables too), hands each order's group back as it passes it, saves
// itself on schedule, and writes its groups to the folder, in one file, once it has passed them all.
#include <algorithm>

#include "common/messages.h"
#include "exact/running/pieces.h"
#include "exact/running/save_schedule.h"
#include "exact/storage/state_file_text.h"
#include "exact/storage/stream_files.h"
#include "exact/storage/stream_save.h"

namespace magic_series {

namespace {

// A save goes on with all its orders, those of other runs' tables too: their groups are not taken in.
constexpr std::size_t notInThisRun = static_cast<std::size_t>(-1);

// The stream as it goes: its orders (a save's, where it goes on from one), where each is in the run's orders, and
// what it has handed back.
struct StreamAtWork {
    std::vector<int> orders;
    std::vector<std::size_t> indices;
    FoundSave save;
    StreamStateReader reader;
    std::vector<std::uint8_t> handedBack;
    std::vector<std::vector<Residue>> handedResidues;
};

// The primes of the stream's group: every order of the stream has the same, its largest's.
GroupResidues streamPrimes(const OrderPlan& largestPlan, long group)
{
    GroupResidues primes;
    const PrimeGroup place = primeGroup(largestPlan, planGroup(largestPlan, CountMethod::stream, group));
    std::copy_n(largestPlan.primes.begin() + static_cast<long>(place.first), primesPerGroup, primes.begin());
    return primes;
}

// The stream's orders, and the save it goes on from where the folder holds one (a FileError when that is damaged).
StreamAtWork startStream(const SharedState& state, const std::vector<std::size_t>& orderIndices, long group)
{
    StreamAtWork stream;
    for (const std::size_t orderIndex : orderIndices) {
        stream.orders.push_back(state.orders[orderIndex].plan.order);
    }
    stream.indices = orderIndices;
    const StateFolder* const folder = state.settings.stateFolder;
    if (folder != nullptr && findStreamSave(*folder, group, stream.orders, stream.save)) {
        stream.reader = streamSaveReader(stream.save.path);
        stream.indices.clear();
        for (const int n : stream.save.orders) {
            const auto at = std::find(stream.orders.begin(), stream.orders.end(), n);
            stream.indices.push_back(at == stream.orders.end()
                                         ? notInThisRun
                                         : orderIndices[static_cast<std::size_t>(at - stream.orders.begin())]);
        }
        stream.orders = stream.save.orders;
    }
    stream.handedBack.resize(stream.orders.size());
    stream.handedResidues.resize(stream.orders.size());
    return stream;
}

// What the stream tells the run: each order's group as it passes it, and each block.
StreamCallbacks handingBack(SharedState& state,
                            StreamAtWork& stream,
                            long group,
                            std::atomic<long>& blocksDone,
                            const std::function<void()>& onBlock)
{
    StreamCallbacks callbacks{[&state, &stream, group](std::size_t k, const GroupResidues& counts) {
                                  stream.handedBack[k] = 1;
                                  stream.handedResidues[k].assign(counts.begin(), counts.end());
                                  if (stream.indices[k] == notInThisRun) {
                                      return !state.stopping.load();
                                  }
                                  const OrderPlan& plan = state.orders[stream.indices[k]].plan;
                                  return finishGroup(state,
                                                     stream.indices[k],
                                                     planGroup(plan, CountMethod::stream, group),
                                                     stream.handedResidues[k]);
                              },
                              [&state, &blocksDone, &onBlock] {
                                  ++blocksDone;
                                  if (state.stopping) {
                                      return false;
                                  }
                                  onBlock();
                                  return true;
                              }};
    callbacks.stopNow = [&state] {
        return state.stopping || stopRequested(state);
    };
    return callbacks;
}

// Once every order has been handed back, the stream's groups are written and its saves are of no more use, also
// where the run was stopped meanwhile. False when that fails.
bool writeFinishedStream(SharedState& state,
                         const StreamAtWork& stream,
                         long group,
                         const GroupResidues& primes,
                         const std::string& ownSave,
                         const std::string& earlierSave)
{
    if (state.settings.stateFolder == nullptr ||
        !std::all_of(stream.handedBack.begin(), stream.handedBack.end(), [](std::uint8_t handed) { return handed; })) {
        return true;
    }
    try {
        writeStreamGroups(*state.settings.stateFolder,
                          group,
                          stream.orders,
                          std::vector<Residue>(primes.begin(), primes.end()),
                          stream.handedResidues);
        removeStreamSave(ownSave);
        if (!earlierSave.empty()) {
            removeStreamSave(earlierSave);
        }
    } catch (const FileError& error) {
        stopWithError(state, error.what());
        return false;
    }
    return true;
}

}  // namespace

StreamEnd runStream(SharedState& state,
                    const std::vector<std::size_t>& orderIndices,
                    long group,
                    std::atomic<long>& blocksDone,
                    const std::function<void()>& onBlock)
{
    // The stream's plan of its largest order, whichever method counts that order's other groups.
    const OrderPlan& largestPlan = state.orders[orderIndices.back()].plan;
    const OrderPlan largest = singleMethodPlan(largestPlan.order, largestPlan.dimension);
    const GroupResidues primes = streamPrimes(largestPlan, group);
    StreamAtWork stream;
    try {
        stream = startStream(state, orderIndices, group);
    } catch (const FileError& error) {
        stopWithError(state, error.what());
        return StreamEnd::stopped;
    }
    // The stream's own save; one of the version before, named otherwise, is removed once it is of no more use.
    const StateFolder* const folder = state.settings.stateFolder;
    const std::string ownSave =
        folder != nullptr ? folder->path + "/" + streamSaveName(group, folder->dimension, stream.orders) : "";
    std::string earlierSave = stream.save.path != ownSave ? stream.save.path : "";
    SaveSchedule schedule = startSaveSchedule(state, ownSave, stream.save.path);

    StreamCallbacks callbacks = handingBack(state, stream, group, blocksDone, onBlock);
    if (folder != nullptr) {
        callbacks.saveDue = [&] {
            return saveDue(state, schedule);
        };
        callbacks.save = [&](long blocks, const StreamStateWriter& writeState) {
            const double fraction = static_cast<double>(blocks) / static_cast<double>(blocksPerGroup(largest));
            const bool goOn = saveOnSchedule(state, schedule, largest, fraction, [&] {
                writeStreamSave(*folder, group, stream.orders, writeState);
            });
            try {
                if (!earlierSave.empty() && schedule.savedBefore == ownSave) {
                    removeStreamSave(earlierSave);
                    earlierSave.clear();
                }
            } catch (const FileError& error) {
                stopWithError(state, error.what());
                return false;
            }
            return goOn;
        };
    }
    const StreamEnd end = countModuloPrimes(stream.orders,
                                            largest.dimension,
                                            primes,
                                            state.plan.streamThreads,
                                            callbacks,
                                            stream.reader ? &stream.reader : nullptr);
    if (end == StreamEnd::saveRefused) {
        stopWithError(state,
                      "stream save " + shownArgument(stream.save.path) +
                          " does not fit its stream: it holds other primes or values no residue has; remove it to "
                          "work out its stream from the start");
        return StreamEnd::stopped;
    }
    return writeFinishedStream(state, stream, group, primes, ownSave, earlierSave) ? end : StreamEnd::stopped;
}

}  // namespace magic_series
