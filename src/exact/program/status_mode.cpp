// --status: where a campaign of shares stands, from its state folder alone: which shares are done, which are at work
// and how far their streams had got when last saved, which have not started, and the job array that submits again
// those that no run is working on.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "common/durations.h"
#include "common/messages.h"
#include "common/whole_lines.h"
#include "exact/program/modes.h"
#include "exact/program/output.h"
#include "exact/running/count_orders.h"
#include "exact/storage/state_folder.h"
#include "exact/storage/stream_lock.h"
#include "exact/storage/stream_save.h"

namespace magic_series {

namespace {

// What the folder's saves say of the stream of one group.
struct SavedStream {
    long group = 0;
    std::string line;   // "group 15 of order 1000: 37%, saved 2 min ago"
    bool live = false;  // a run holds its lock now
};

// The groups whose streams a live run holds, from the folder's lock files (".lock.stream-group-G-to-N"): also those
// that have no save yet.
std::vector<long> lockedGroups(const std::string& folder, const StateFolderContents& contents, int dimension)
{
    std::vector<long> groups;
    for (const std::string& name : contents.names) {
        // Taking off the six characters of ".lock." and adding the ending turns
        // ".lock.stream-group-15-to-1000" into a name that readStateFileName can take apart.
        if (name.rfind(".lock.", 0) != 0) {
            continue;
        }
        const StateFileName file = readStateFileName(name.substr(6) + ".v3.txt");  // named as its stream's file
        // That a lock file exists is not enough: the group counts only if the lock is held now.
        if (file.kind == StateFileName::Kind::stream && file.dimension == dimension && streamIsLocked(folder, name)) {
            groups.push_back(file.group);
        }
    }
    return groups;
}

std::vector<SavedStream> savedStreams(const std::string& folder, const StateFolderContents& contents, int dimension)
{
    std::vector<SavedStream> saves;
    // Read once, so that the ages of all saves are measured from the same moment.
    const long now = static_cast<long>(std::time(nullptr));
    for (const std::string& name : contents.names) {
        const StateFileName file = readStateFileName(name);
        if (file.kind != StateFileName::Kind::save || file.dimension != dimension) {
            continue;
        }
        const std::string path = folder + "/" + name;
        struct stat status {};
        if (stat(path.c_str(), &status) != 0) {
            continue;  // finished since the folder was listed
        }
        // The fraction is worked out against the plan for the save's own order and method, both
        // taken from its file name. A negative result is shown as "?" below.
        const double fraction = savedFraction(path, singleMethodPlan(file.order, dimension, file.method), file.method);
        SavedStream save;
        save.group = file.group;
        save.live = streamIsLocked(folder, pieceLockName(file.group, file.order, dimension, file.method));
        // Rounded down, so 0.379 reads 37%. The age is kept from going below 0, as a file's time
        // can be ahead of this machine's clock.
        save.line = "group " + std::to_string(file.group) + " of order " + std::to_string(file.order) +
                    (file.method == CountMethod::recurrence ? " (recurrence)" : "") + ": " +
                    (fraction >= 0 ? std::to_string(static_cast<int>(std::floor(fraction * 100))) + "%" : "?") +
                    ", saved " +
                    durationText(static_cast<double>(std::max(0L, now - static_cast<long>(status.st_mtime)))) + " ago" +
                    (save.live ? ", its run at work now" : ", no run at work on it");
        saves.push_back(save);
    }
    return saves;
}

}  // namespace

// Sorts each unit of work, a share or else a single group, into exactly one of four lists: done,
// at work, stopped or not started. Finished groups come from the orders' known flags, unfinished
// ones from the saves and the locks. The lists hold unit + 1, which is a share's K in --part K/N;
// whoever prints groups has to take the 1 off again.
CampaignStatus campaignStatus(const std::string& folder,
                              const StateFolderContents& contents,
                              const std::vector<OrderProgress>& orders,
                              int shares,
                              int dimension)
{
    CampaignStatus status;
    status.shares = shares;
    long groups = 0;
    for (const OrderProgress& order : orders) {
        // Orders may have different numbers of groups; the largest makes sure that no group is
        // left out when counting by group.
        groups = std::max(groups, groupCount(order.plan));
    }
    const std::vector<SavedStream> saves = savedStreams(folder, contents, dimension);
    const std::set<int> ordersSaved = ordersOfSaves(folder, contents.names);
    for (const OrderProgress& order : orders) {
        // An order counts as started as soon as one of its groups is known or a save covers it,
        // even if no group is finished.
        if (std::none_of(order.known.begin(), order.known.end(), [](std::uint8_t known) { return known != 0; }) &&
            ordersSaved.count(order.plan.order) == 0) {
            status.ordersNotStarted.push_back(order.plan.order);
        }
    }
    const std::vector<long> locked = lockedGroups(folder, contents, dimension);
    // By share where the files say into how many; else by group, one share each.
    const long units = shares > 0 ? shares : groups;
    // With no groups and no shares the loop does not run, so the remainders by units below never
    // divide by zero.
    for (long unit = 0; unit < units; ++unit) {
        bool anyKnown = false;
        // Starts true, so a unit without any group is done: with 5 shares of 3 groups, shares 4
        // and 5 have nothing to do.
        bool allKnown = true;
        for (const OrderProgress& order : orders) {
            // A share takes every units-th group: of 10 groups in 4 shares, unit 1 (share 2) has
            // groups 1, 5 and 9. The step has to agree with the remainders used for locks and
            // saves below.
            for (long g = unit; g < groupCount(order.plan); g += units) {
                const bool known = order.known[static_cast<std::size_t>(g)] != 0;
                anyKnown = anyKnown || known;
                allKnown = allKnown && known;
            }
        }
        std::vector<std::string> lines;
        // Locks are looked at apart from the saves, so that a run which has not saved yet still
        // shows as at work.
        bool live = std::any_of(locked.begin(), locked.end(), [&](long group) { return group % units == unit; });
        for (const SavedStream& save : saves) {
            if (save.group % units == unit) {
                lines.push_back(save.line);
                live = live || save.live;
            }
        }
        const long number = unit + 1;
        // Comes before the test for live runs: once all its groups are known, a unit is done
        // whatever locks or saves remain, and its save lines are dropped.
        if (allKnown) {
            status.done.push_back(number);
            continue;
        }
        if (live) {
            status.atWork.push_back(number);
        } else if (!lines.empty() || anyKnown) {
            // No run holds it, but a save or a finished group shows that work was begun.
            status.stopped.push_back(number);
        } else {
            status.notStarted.push_back(number);
        }
        for (const std::string& line : lines) {
            // By group no prefix is needed, since the line itself begins with the group's number.
            status.saveLines.push_back((shares > 0 ? "share " + std::to_string(number) + " (--part " +
                                                         std::to_string(number) + "/" + std::to_string(shares) + "): "
                                                   : std::string()) +
                                       line);
        }
    }
    return status;
}

// One line from the sizes of three lists, with the done ones left out, such as "1 share at work, 2
// stopped part way, 3 not started".
std::string briefStatus(const CampaignStatus& status)
{
    const char* one = status.shares > 0 ? "share" : "group";
    const char* several = status.shares > 0 ? "shares" : "groups";
    return counted(static_cast<long>(status.atWork.size()), one, several) + " at work, " +
           std::to_string(status.stopped.size()) + " stopped part way, " + std::to_string(status.notStarted.size()) +
           " not started (--status tells more)";
}

// Gathers the whole report in one text and writes it at the end, so a folder that cannot be read
// prints no partial status. Returns 1 if reading or writing fails and 0 otherwise, also while
// shares are unfinished.
int statusMode(const OrderRequest& request)
{
    const std::string& folder = request.stateFolder;
    std::vector<OrderProgress> orders;
    StateFolderContents contents;
    int shares = 0;
    // Sets shares as well: above 0 the number of shares, below 0 where the files disagree about
    // it, and 0 where no finished group tells.
    if (!readFolderOfShares(request, contents, orders, shares)) {
        return 1;
    }
    const CampaignStatus status = campaignStatus(folder, contents, orders, shares, request.dimension);
    long groups = 0;
    for (const OrderProgress& order : orders) {
        groups = std::max(groups, groupCount(order.plan));
    }
    // The same rule as in campaignStatus, so that the totals printed fit the lists it made.
    const long units = shares > 0 ? shares : groups;
    const char* one = shares > 0 ? "share" : "group";
    const char* several = shares > 0 ? "shares" : "groups";
    std::string text =
        "state folder " + shownArgument(folder) + ": " + counted(groups, "group", "groups") + " of primes, ";
    text += shares > 0   ? "in " + counted(shares, "share", "shares") + " (--part K/" + std::to_string(shares) + ")\n"
            : shares < 0 ? "its files written by runs that cut the work into different numbers of shares: by group\n"
                         : "no finished group saying into how many shares the work is cut: by group, from 0\n";
    const auto listLine = [&](const char* what, const std::vector<long>& numbers) {
        // A copy, because the lists hold numbers from 1: group 0 is stored as 1 and shown as 0.
        std::vector<long> shown = numbers;
        if (shares <= 0) {
            for (long& number : shown) {
                --number;  // groups are counted from 0
            }
        }
        // Gives, say, "done: 3 of 8 shares: 1-2,5". The noun follows the total, not the length of
        // the list, and an empty list ends after the noun.
        text += std::string(what) + ": " + std::to_string(numbers.size()) + " of " + std::to_string(units) + " " +
                (units == 1 ? one : several) + (numbers.empty() ? "" : ": " + ranges(shown)) + "\n";
    };
    listLine("done", status.done);
    listLine("at work", status.atWork);
    listLine("stopped part way", status.stopped);
    listLine("not started", status.notStarted);
    for (const std::string& line : status.saveLines) {
        text += "saved: " + line + "\n";
    }
    // Left out when no order has started, as it would then only repeat them all.
    if (!status.ordersNotStarted.empty() && status.ordersNotStarted.size() < orders.size()) {
        text += "orders not started: " + ranges(status.ordersNotStarted) + "\n";
    }
    // Units at work are not included, so that no second job is started on a share that a run still
    // holds.
    std::vector<long> again = status.stopped;
    again.insert(again.end(), status.notStarted.begin(), status.notStarted.end());
    // ranges joins only neighbours in ascending order: stopped 2, 5 and not started 3 become
    // "2-3,5" only once sorted.
    std::sort(again.begin(), again.end());
    // Without a known number of shares, the numbers are those of groups and cannot serve as array
    // indices.
    if (!again.empty() && shares > 0) {
        text += "to submit again: sbatch --array=" + ranges(again) + " --export=ALL,SHARES=" + std::to_string(shares) +
                " shares.sh\n";
    }
    if (!writeWholeLines(text)) {
        complain(std::string("cannot write the status: ") + std::strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace magic_series
