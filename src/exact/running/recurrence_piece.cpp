// A group of one order by the recurrence, as a piece of a run: a prime after another, going on from its save in the
// state folder where there is one, saved on schedule, and written to the folder at its end.
#include "common/messages.h"
#include "exact/recurrence/recurrence_count.h"
#include "exact/running/pieces.h"
#include "exact/running/run_plan.h"
#include "exact/running/save_schedule.h"
#include "exact/storage/recurrence_save.h"
#include "exact/storage/state_file_text.h"
#include "exact/storage/stream_files.h"
#include "exact/storage/stream_save.h"

namespace magic_series {

namespace {

// The group's save in the folder, read into `saved` where there is one: its path, or "". A FileError when it holds
// other primes' state or does not fit the group.
std::string readGroupSave(const StateFolder* folder,
                          const OrderPlan& plan,
                          long group,
                          const std::vector<Residue>& primes,
                          RecurrenceGroupState& saved)
{
    FoundSave save;
    if (folder == nullptr || !findSave(*folder, group, {plan.order}, save, CountMethod::recurrence)) {
        return "";
    }
    // Starts as a misfit, so a save whose reader ends before the callback has set a result is not
    // taken for a good one.
    SavedGroup read = SavedGroup::doesNotFit;
    const bool whole = saveReader(save.path)([&](const StateBytesIn& in) {
        read = readRecurrenceGroupState(plan, primes, in, saved);
        return read == SavedGroup::read;
    });
    // Tested before the general misfit: the callback returns false for other primes too, and the
    // message below would then give the wrong reason.
    if (read == SavedGroup::otherPrimes) {
        throw FileError("stream save " + shownArgument(save.path) +
                        " holds the state of other primes than its group's (an earlier version's, below 2^60): "
                        "remove it to work out its group from the start");
    }
    if (!whole) {
        throw FileError("stream save " + shownArgument(save.path) +
                        " does not fit its group: it holds more than the group has; remove it to work out its group "
                        "from the start");
    }
    return save.path;
}

// Counts the group's primes after those in `residues`, the first from `resume` where it is given.
PieceEnd countPrimes(SharedState& state,
                     const OrderPlan& plan,
                     const std::vector<Residue>& primes,
                     const RecurrenceCallbacks& callbacks,
                     const RecurrenceState* resume,
                     const std::string& savePath,
                     std::vector<Residue>& residues)
{
    const int threads = recurrenceThreadsAPrime(plan.order, state.settings.threads, state.settings.memoryBytes);
    try {
        // The number of residues is also the index of the next prime: with two restored from a
        // save, counting goes on at primes[2].
        while (residues.size() < primes.size()) {
            Residue residue = 0;
            const RecurrenceEnd end = recurrenceCount(
                plan.order, plan.dimension, primes[residues.size()], callbacks, resume, residue, threads);
            // The state belongs to one prime only, the first one counted here. Passed on again, it
            // would start the next prime from values taken modulo another.
            resume = nullptr;
            if (end == RecurrenceEnd::stateRefused) {
                stopWithError(state,
                              "stream save " + shownArgument(savePath) +
                                  " does not fit its group: it holds values no residue has; remove it to work out its "
                                  "group from the start");
                return PieceEnd::stopped;
            }
            if (end == RecurrenceEnd::stopped) {
                return PieceEnd::stopped;
            }
            // Added only once its prime is finished. The save callback reads this same vector by
            // reference, so a save written during the next prime already holds this residue.
            residues.push_back(residue);
        }
    } catch (const std::bad_alloc&) {
        return PieceEnd::outOfMemory;
    }
    return PieceEnd::finished;
}

}  // namespace

// Restores the group's finished residues and the state within the next prime, lets countPrimes
// append the rest, and marks the group known only when all its primes are done. Errors in the
// folder's files are turned into a stop of the run here, so no FileError from reading the save or
// writing the group leaves the function.
PieceEnd runRecurrence(SharedState& state,
                       std::size_t orderIndex,
                       long group,
                       std::atomic<long>& blocksDone,
                       const std::function<void()>& onBlock)
{
    // The group is one of the order's own or its witness: its place among the order's groups, and the plan of the
    // recurrence's groups that its save and files follow.
    const OrderPlan& orderPlan = state.orders[orderIndex].plan;
    // Two numberings are in use from here on: ownGroup is the place among the order's groups,
    // which picks the primes and is marked known at the end, while group is the recurrence's own
    // number, which names the save and the groups file.
    const long ownGroup = planGroup(orderPlan, CountMethod::recurrence, group);
    const PrimeGroup place = primeGroup(orderPlan, ownGroup);
    const OrderPlan plan = singleMethodPlan(orderPlan.order, orderPlan.dimension, CountMethod::recurrence);
    const std::vector<int> orders = {plan.order};
    const StateFolder* const folder = state.settings.stateFolder;
    const std::vector<Residue> primes(orderPlan.primes.begin() + static_cast<long>(place.first),
                                      orderPlan.primes.begin() + static_cast<long>(place.first) + place.size);
    RecurrenceGroupState saved;
    std::string savePath;
    try {
        savePath = readGroupSave(folder, plan, group, primes, saved);
    } catch (const FileError& error) {
        stopWithError(state, error.what());
        return PieceEnd::stopped;
    }
    const std::string ownSave =
        folder != nullptr ? folder->path + "/" + saveName(group, folder->dimension, orders, CountMethod::recurrence)
                          : "";
    SaveSchedule schedule = startSaveSchedule(state, ownSave, savePath);
    // Work restored from the save counts as done: with two primes finished, 1000 steps a prime and
    // the third at term 300, this adds 2300.
    blocksDone += static_cast<long>(saved.done.size()) * recurrenceSteps(plan.order, plan.dimension) + saved.next.term;

    std::vector<Residue> residues = saved.done;
    RecurrenceCallbacks callbacks{[&] {
        ++blocksDone;
        // Without a folder there is nothing to save, so a requested stop ends the piece at once.
        // With one, only state.stopping ends it here.
        if (state.stopping || (folder == nullptr && stopRequested(state))) {
            return false;
        }
        onBlock();
        return true;
    }};
    if (folder != nullptr) {
        callbacks.saveDue = [&] {
            return saveDue(state, schedule);
        };
        callbacks.save = [&](const RecurrenceState& next) {
            const RecurrenceGroupState now{primes, residues, next};
            const double fraction = recurrenceGroupFraction(plan, residues.size(), next.term);
            return saveOnSchedule(state, schedule, plan, fraction, [&] {
                writeSave(
                    *folder,
                    group,
                    orders,
                    [&](const StateBytesOut& out) { return writeRecurrenceGroupState(now, out); },
                    CountMethod::recurrence);
            });
        };
    }
    // A save at term 0 has no prime under way, so the next prime starts afresh after the restored
    // residues. The pointer leads into saved, which must outlive the counting.
    const RecurrenceState* resume = !savePath.empty() && saved.next.term > 0 ? &saved.next : nullptr;
    const PieceEnd end = countPrimes(state, plan, primes, callbacks, resume, savePath, residues);
    // A piece that was stopped or ran out of memory marks nothing known and leaves its save in
    // place.
    if (end != PieceEnd::finished) {
        return end;
    }
    finishGroup(state, orderIndex, ownGroup, residues);
    if (folder != nullptr) {
        try {
            // The groups file comes first: if writing it throws, the save is still there to go on
            // from.
            writeGroupsFile(*folder, group, orders, primes, {residues}, CountMethod::recurrence);
            removeSave(ownSave);
        } catch (const FileError& error) {
            stopWithError(state, error.what());
            return PieceEnd::stopped;
        }
    }
    return PieceEnd::finished;
}

}  // namespace magic_series
