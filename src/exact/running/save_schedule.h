// When a piece saves itself in the state folder (every so often, and when the run is asked to stop), and what a save
// that cannot be written, or one that another run has taken further, does: the same for every method's pieces.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "exact/running/shared_state.h"

namespace magic_series {

struct SaveSchedule {
    using Clock = std::chrono::steady_clock;
    std::string ownSave;      // the piece's own save in the folder
    std::string savedBefore;  // the save the next run would go on from ("": none)
    Clock::duration every{};
    Clock::time_point next{};
};

// The schedule of a piece whose own save is `ownSave`, and which goes on from `savedBefore` (none: "").
SaveSchedule startSaveSchedule(const SharedState& state, const std::string& ownSave, const std::string& savedBefore);

// Whether the piece is to save itself now: the run is being stopped, or its time has come.
bool saveDue(const SharedState& state, const SaveSchedule& schedule);

// Saves the piece by `write` (which throws a FileError when it cannot), `fraction` of the way through the work of
// `plan`, unless the save in the folder is another run's and further on, which is kept. A save that cannot be
// written ends nothing: the save before stays, the piece goes on, and the failure is told. Returns whether the piece
// goes on (not at a stop).
bool saveOnSchedule(SharedState& state,
                    SaveSchedule& schedule,
                    const OrderPlan& plan,
                    double fraction,
                    const std::function<void()>& write);

}  // namespace magic_series
