// Finished groups of primes kept in a folder, one small text file for each stream (a group of primes for a batch of
// orders), so that a long run can be resumed after it was stopped, and shared between processes and machines that
// see the same folder.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/files.h"
#include "exact/residue/exact_count.h"

namespace magic_series {

// The most shares that a run's work is cut into (--part K/N, and the part line of a file).
inline constexpr int mostParts = 1000000;

// A folder that this run writes to, and how it makes its files there.
struct StateFolder {
    std::string path;
    bool unnamedFiles = false;  // files are made without a name and linked in whole; else under a temporary name
    int share = 1;              // the share of the work this run does, K of N, as its files record it
    int shares = 1;
    std::string machine;  // this machine, as the names of temporary files carry it
    // The names the folder held when the run listed it, as saves of streams are looked up among them.
    std::set<std::string> names;
    int dimension = 2;  // of the hypercubes whose series the run counts: its files' names and lines say it
};

// What a name in the state folder says it is: a stream file, a group file of either earlier version or a stream's
// save, of which order (the largest, for a stream) and group; malformed when it starts as those do but is none of
// them; methodRates for the rates its runs choose their methods by (method_rates_file.h), of every dimension; other
// for anything else (hidden temporary files, the user's own). A save's name carries the checksum of its
// orders line, but for those of the version before (stream-group-G-to-N.save). Stream files and saves of a dimension
// other than the squares' start with it, "dimension-3-stream-group-G-to-N...".
struct StateFileName {
    enum class Kind { stream, group, firstVersion, save, methodRates, malformed, other };
    Kind kind = Kind::other;
    int order = 0;
    long group = 0;
    int dimension = 2;
    CountMethod method = CountMethod::stream;  // the recurrence's files start "recurrence-group-"
    std::string ordersChecksum;                // of a save: eight hexadecimal digits, or none
};
StateFileName readStateFileName(std::string_view name);

// "dimension-3-": what the names of the stream files and saves of a dimension start with; nothing for the squares'.
std::string dimensionPrefix(int dimension);

// ".NAME.PID@MACHINE": a temporary file of this process, which a later run on this machine removes once the process
// is gone.
std::string temporaryPath(const StateFolder& folder, const std::string& name);

// Flushes the folder's names to the disk, so that new ones survive a crash of the machine, not only of the process.
void flushStateFolder(const std::string& folder);

// Whether `path` names a file that the program keeps in `folder` (a stream file, a save, a group file of an earlier
// version, or a name it would refuse there), the two found the same through the file system, whatever the paths
// say: a file of the folder under another name (a hard link) by device and inode, a name yet to be made through
// any symbolic link to the folder.
bool isStateFolderFile(const std::string& folder, const std::string& path);

// Whether the folder is there to be read: false when nothing has its name; an error when it cannot be used.
bool stateFolderExists(const std::string& folder);

// What the folder holds, read once: the names of its files, every lookup of a run being made here rather than on
// the file system, where a table's run would look up every name of every order, in both earlier versions (some
// 290,000 names for 0-2000, from every task at once on a shared file system); and the groups its stream files hold,
// each file read whole and strictly.
struct StreamGroup {
    std::vector<Residue> residues;  // the group's own, one a prime
    std::string path;               // of the file that holds it
    int shares = 0;                 // N of the part line of that file
};
struct GroupKey {
    int order;
    long group;
    CountMethod method;
    bool operator<(const GroupKey& other) const
    {
        return std::tie(order, group, method) < std::tie(other.order, other.group, other.method);
    }
};
struct StateFolderContents {
    std::set<std::string> names;
    std::map<GroupKey, StreamGroup> streamGroups;
};

// Whether the folder holds any finished group of `order` by `method`.
bool holdsAnyGroup(const StateFolderContents& contents, int order, CountMethod method);
// A file of another dimension than `dimension`, or of an order above its largest, is an error that names it.
StateFolderContents listStateFolder(const std::string& folder, int dimension);

// Marks as known every group of `order` that the folder holds, with its residues and the name of the file: from
// stream files, and from the group files of the two earlier versions (one file an order and group, the first
// without a checksum). A file that cannot be read, is damaged, or belongs to another order or other primes is an
// error, and so are two files that disagree: nothing is guessed. Needs only read access to the folder.
// Returns into how many shares (N of --part K/N, or of an MPI launch) the runs that wrote the files had cut the
// work: 0 when no file says, -1 when they disagree.
int readFinishedGroups(const std::string& folder, const StateFolderContents& contents, OrderProgress& order);

// Whether the folder holds group `group` of order `order`, in a stream file or a group file of the second version.
bool holdsGroup(const std::string& folder,
                const StateFolderContents& contents,
                int order,
                long group,
                CountMethod method = CountMethod::stream);

// Reads every other file in the folder whose name is one this program gives (group files of orders not in
// `orders`, stream saves): the folder is read strictly, so a file that does not belong (a group an order does not
// have, an order above the largest, a damaged file) is an error that names it, whichever orders the run asked for.
void checkOtherStateFiles(const std::string& folder,
                          const StateFolderContents& contents,
                          const std::vector<OrderProgress>& orders,
                          int dimension);

// One line naming the groups of `orders` that are not known, order by order, and the shares (--part K/N, N being
// `shares` when that is above 0) that would work them out; "" when every group is known.
std::string missingGroups(const std::string& folder, const std::vector<OrderProgress>& orders, int shares);

// Makes the folder if it is not there (its parent must be) and tries, with a file of its own, every step that
// writing a group takes; removes the temporary files of runs on this machine that were killed while writing.
StateFolder prepareStateFolder(const std::string& folder, int share, int shares, int dimension);

// Makes a new file in the folder holding `text`, flushed to the disk, and links it to `path`. Returns 0 or the
// error that stopped it; `linking` tells whether it was the link that failed (EEXIST: the name is taken).
int linkNewFile(const StateFolder& folder, const std::string& path, const std::string& text, bool& linking);

}  // namespace magic_series
