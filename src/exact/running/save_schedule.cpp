// Saves on schedule, and what is told of them: a save at a stop by the stop line, the others as they are made, the
// first that fails as a note, and another run's save further on once.
#include "exact/running/save_schedule.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "common/messages.h"
#include "exact/storage/state_file_text.h"
#include "exact/storage/stream_save.h"

namespace magic_series {

namespace {

// "40 s", "12 min", "3 h 5 min".
std::string timeSpan(long seconds)
{
    if (seconds < 120) {
        return std::to_string(seconds) + " s";
    }
    if (seconds < 7200) {
        return std::to_string(seconds / 60) + " min";
    }
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
}

// Which save a piece goes on from in the next run: the save at `path` (none: "") as it is on the disk now.
std::string goesOnFrom(const std::string& path)
{
    struct stat status {};
    if (path.empty() || stat(path.c_str(), &status) != 0) {
        return "that stream goes on from its start";
    }
    const long age = static_cast<long>(std::time(nullptr) - status.st_mtime);
    return "that stream goes on from its save before, written " + timeSpan(std::max(0L, age)) + " ago";
}

// Whether the piece's save in the folder is further on than `fraction`: then it is another run's of the same piece
// (where the file system takes no locks, two runs of one share can work on one stream), and is kept, once told.
bool furtherOnThere(SharedState& state, const std::string& ownSave, const OrderPlan& plan, double fraction)
{
    if (access(ownSave.c_str(), F_OK) != 0 || savedFraction(ownSave, plan, plan.method) <= fraction) {
        return false;
    }
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.furtherSaveTold) {
        state.furtherSaveTold = true;
        state.notes.push_back("stream save " + shownArgument(ownSave) +
                              " is further on than this run's stream, another run's: it is kept, not replaced");
    }
    return true;
}

// A save made on schedule, told on the calling thread (one made at a stop is told by the stop line).
void countSave(SharedState& state, bool atStop)
{
    if (!atStop) {
        const std::lock_guard<std::mutex> lock(state.mutex);
        ++state.untoldSaves;
    }
}

// A save that could not be written (no room, a quota, a failing disk): the first such failure of the run is told.
// One at a stop is told with the stop.
void saveFailed(SharedState& state, const std::string& error, bool atStop, const std::string& saveBefore)
{
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (atStop) {
        state.unsaved.push_back(error + ", and " + goesOnFrom(saveBefore));
    } else if (!state.saveFailureTold) {
        state.notes.push_back(
            error + "; the run goes on, and " +
            (saveBefore.empty() ? "that stream has no save yet" : "that stream's save before is kept") +
            " (no further failed save is told)");
    }
    state.saveFailureTold = true;
}

}  // namespace

SaveSchedule startSaveSchedule(const SharedState& state, const std::string& ownSave, const std::string& savedBefore)
{
    SaveSchedule schedule{.ownSave = ownSave, .savedBefore = savedBefore};
    schedule.every = std::chrono::duration_cast<SaveSchedule::Clock::duration>(
        std::chrono::duration<double>(state.settings.saveEverySeconds));
    schedule.next = SaveSchedule::Clock::now() + schedule.every;
    return schedule;
}

bool saveDue(const SharedState& state, const SaveSchedule& schedule)
{
    return stopRequested(state) || (state.settings.saveEverySeconds > 0 && SaveSchedule::Clock::now() >= schedule.next);
}

bool saveOnSchedule(SharedState& state,
                    SaveSchedule& schedule,
                    const OrderPlan& plan,
                    double fraction,
                    const std::function<void()>& write)
{
    const bool atStop = stopRequested(state);
    if (!furtherOnThere(state, schedule.ownSave, plan, fraction)) {
        try {
            write();
            schedule.savedBefore = schedule.ownSave;
            countSave(state, atStop);
        } catch (const FileError& error) {
            saveFailed(state, error.what(), atStop, schedule.savedBefore);
        }
    }
    schedule.next = SaveSchedule::Clock::now() + schedule.every;
    return !atStop && !stopRequested(state);
}

}  // namespace magic_series
