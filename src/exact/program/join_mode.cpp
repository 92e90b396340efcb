// --join: the counts that a state folder holds, printed without working anything out; what is missing, named.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/whole_lines.h"
#include "exact/program/modes.h"
#include "exact/program/output.h"
#include "exact/storage/state_folder.h"
#include "exact/storage/stream_save.h"

namespace magic_series {

namespace {

// The orders of whose work the folder holds anything, ascending.
std::vector<int> ordersOfStateFolder(const std::string& folder, const StateFolderContents& contents)
{
    // An order may turn up in a save, in a finished group and in a group file at once; the set
    // keeps it once and in order.
    std::set<int> orders = ordersOfSaves(folder, contents.names);
    for (const auto& [key, group] : contents.streamGroups) {
        orders.insert(key.order);
    }
    for (const std::string& name : contents.names) {
        const StateFileName file = readStateFileName(name);
        if (file.kind == StateFileName::Kind::group || file.kind == StateFileName::Kind::firstVersion) {
            orders.insert(file.order);
        }
    }
    return {orders.begin(), orders.end()};
}

}  // namespace

// False, with the reason complained of, when the folder is absent or a FileError is thrown; the
// outputs may then be partly filled. On success `shares` is 0 when no file tells a number, -1 when
// they disagree, else the number they agree on.
bool readFolderOfShares(const OrderRequest& request,
                        StateFolderContents& contents,
                        std::vector<OrderProgress>& orders,
                        int& shares)
{
    const std::string& folder = request.stateFolder;
    shares = 0;
    try {
        if (!stateFolderExists(folder)) {
            complain("cannot read state folder " + shownArgument(folder) + ": " + std::strerror(ENOENT));
            return false;
        }
        contents = listStateFolder(folder, request.dimension);
        MethodRates rates;
        recordedRates(request, rates);
        // Without orders, those the folder holds: its finished groups, its saves, the group files of earlier versions.
        OrderRequest withOrders = request;
        if (!request.ordersGiven) {
            const std::vector<int> held = ordersOfStateFolder(folder, contents);
            // A folder with no orders in it leaves the request's own list, so the list to start is
            // not replaced by an empty one.
            if (!held.empty()) {
                withOrders.orders = held;
            }
        }
        orders = startOrders(withOrders, &contents, rates);
        for (OrderProgress& order : orders) {
            // The shares the files were written in: named only when every file that says tells the same.
            const int orderShares = readFinishedGroups(folder, contents, order);
            // Orders telling 8, 0 and 8 give 8, the 0 being skipped. With 8 and then 4 the result
            // turns to -1, and it stays there even if a later order tells 8 again.
            if (orderShares != 0 && shares != -1) {
                shares = shares == 0 || shares == orderShares ? orderShares : -1;
            }
        }
        checkOtherStateFiles(folder, contents, orders, request.dimension);
    } catch (const FileError& error) {
        complain(error.what());
        return false;
    }
    return true;
}

// Prints the orders that are complete even when others are not, and still returns 1 if anything is
// missing. An unproven count or a failed write ends the run at once, with the lines before it
// already written.
int joinMode(const OrderRequest& request)
{
    const std::string& folder = request.stateFolder;
    std::vector<OrderProgress> orders;
    StateFolderContents contents;
    int shares = 0;
    if (!readFolderOfShares(request, contents, orders, shares)) {
        return 1;
    }
    for (const OrderProgress& order : orders) {
        // A single 0 in `known` marks a group not yet held, so the order is passed over here and
        // left for the report of what is missing.
        if (std::find(order.known.begin(), order.known.end(), 0) != order.known.end()) {
            continue;
        }
        // The residues must prove the count before its line is written.
        const ProvenCount proven = proveCount(order.plan, order.residues);
        if (!proven.proven) {
            complain(unprovenLine(order, proven.wrongGroup));
            return 1;
        }
        if (!writeWholeLines(std::to_string(order.plan.order) + " " + proven.count.get_str() + "\n")) {
            complain(std::string("cannot write the counts: ") + std::strerror(errno));
            return 1;
        }
    }
    // Of the counts printed.
    std::vector<OrderProgress> printed;
    for (const OrderProgress& order : orders) {
        if (std::find(order.known.begin(), order.known.end(), 0) == order.known.end()) {
            printed.push_back(order);
        }
    }
    // The note alone does not change the exit status.
    if (const std::string note = oneMethodNote(printed); !note.empty()) {
        complain("note: " + note);
    }
    // This looks at all the orders, not just the printed ones; an empty text means that nothing is
    // missing.
    const std::string missing = missingGroups(folder, orders, shares);
    if (!missing.empty()) {
        complain(missing + "; " + briefStatus(campaignStatus(folder, contents, orders, shares, request.dimension)));
        return 1;
    }
    return 0;
}

}  // namespace magic_series
