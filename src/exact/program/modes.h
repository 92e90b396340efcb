// What magic-series-exact does once its command line is read: count, join a state folder, check a table, or
// estimate a count. Each returns the program's exit status.
#pragma once

#include <string>
#include <vector>

#include "exact/program/order_arguments.h"
#include "exact/residue/exact_count.h"
#include "exact/running/process_group.h"
#include "exact/storage/state_folder.h"

namespace magic_series {

// Counts the orders asked for, on `threads` workers, as one process of `processes`; with --part, only a share of
// them, into the state folder.
int countOrdersMode(const OrderRequest& request, const ProcessGroup& processes, int threads);

// The orders asked for, each planned by its method: the one asked for, or the cheaper at `rates`. Where the program
// chooses and the state folder (`contents`, when there is one) holds groups of an order by the other method only,
// that method: a run goes on with what is there. With --memory, the stream is weighed in the batches it cuts.
std::vector<OrderProgress>
startOrders(const OrderRequest& request, const StateFolderContents* contents, const MethodRates& rates);

// Whether the state folder records rates to choose the methods by where the run's choice goes by this machine's (a
// run of more than a minute): then `rates` gets them, and else stays as it is.
bool recordedRates(const OrderRequest& request, MethodRates& rates);

// Where every order is counted by the recurrence, keeps its products' blocks in the heap for the next product.
void keepProductBlocksIfOnlyRecurrence(const std::vector<OrderProgress>& orders);

// What --join and --status read: the folder's contents, the orders asked for, planned by the methods it holds, with
// the groups it holds marked known, and into how many shares its files say the work is cut (0: none says; -1:
// they disagree). False, the reason said, when it cannot be read or holds a file that does not belong.
bool readFolderOfShares(const OrderRequest& request,
                        StateFolderContents& contents,
                        std::vector<OrderProgress>& orders,
                        int& shares);

// --join: prints every order whose groups are all in the state folder, and works out and writes nothing.
int joinMode(const OrderRequest& request);

// --status: which shares of the work (--part K/N, N as the folder's files say) are done, at work, stopped part way
// or not started, each saved stream's progress, and the job array to submit again.
int statusMode(const OrderRequest& request);

// Where a campaign stands, by share (by group where no file says into how many shares the work is cut), each
// numbered from 1.
struct CampaignStatus {
    int shares = 0;
    std::vector<long> done;
    std::vector<long> atWork;      // a live run holds one of its streams
    std::vector<long> stopped;     // some of its work saved or written, and no run at work on it
    std::vector<long> notStarted;  // nothing of it in the folder
    std::vector<std::string> saveLines;
    // Orders of which the folder holds nothing (no group, no save), which a share's other orders can hide.
    std::vector<long> ordersNotStarted;
};
CampaignStatus campaignStatus(const std::string& folder,
                              const StateFolderContents& contents,
                              const std::vector<OrderProgress>& orders,
                              int shares,
                              int dimension);
// "1 share at work, 2 stopped part way, 3 not started (--status tells more)".
std::string briefStatus(const CampaignStatus& status);

// --approximate: each order's count in scientific notation, to the digits the expansion vouches for (--digits, 30 by
// default, or fewer, with a note on standard error).
int approximateMode(const OrderRequest& request);

// --check: works out the table's orders modulo primes drawn at random, and names each line that disagrees.
int checkMode(const OrderRequest& request, int threads);

// --estimate: what counting the orders would take on `threads` workers, from this processor's rates; counts nothing.
int estimateMode(const OrderRequest& request, int threads);

// One line naming the orders whose counts one method proves alone, where the other's group would cost too much (an
// error common to every prime of that method would then pass their proof), or "".
std::string oneMethodNote(const std::vector<OrderProgress>& orders);

// The line for an order whose residues do not prove a count.
std::string unprovenLine(const OrderProgress& order, long wrongGroup);

}  // namespace magic_series
