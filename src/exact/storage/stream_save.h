// Saves of streams in progress, kept in the state folder beside the finished groups, so that a stream stopped by a
// signal, a time limit or a crash goes on from its last save rather than from its start.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "exact/residue/residue_stream.h"
#include "exact/storage/state_folder.h"

namespace magic_series {

// The name of the save of the stream of group `group` over `orders`: stream-group-G-to-N.CCCCCCCC.save, N being the
// largest order and CCCCCCCC the checksum of the save's orders line, so that streams of other orders (another run's
// table, other batches) never take each other's names; "dimension-3-" before it in another dimension than the
// squares'.
// The recurrence's saves, of one order each, are named and found alike with `method`.
std::string
streamSaveName(long group, int dimension, const std::vector<int>& orders, CountMethod method = CountMethod::stream);

// A save that a stream can go on from: where it is, and its orders, which hold all of the stream's.
struct FoundSave {
    std::string path;
    std::vector<int> orders;
};

// Looks among `folder.names` for a save of group `group` that holds all of `orders`, its checksum checked over the
// whole file, the one of exactly these orders first. False when there is none. A FileError, naming the file, when
// a save of this group and largest order is damaged, holds other orders than its name says, or holds other orders
// under the very name this stream's own save would take.
bool findStreamSave(const StateFolder& folder,
                    long group,
                    const std::vector<int>& orders,
                    FoundSave& found,
                    CountMethod method = CountMethod::stream);

// Writes a save of the stream of group `group` over `orders`, whole or not at all, flushed to the disk, in place of
// the one before. A FileError, the save before left as it was, when it cannot be written.
void writeStreamSave(const StateFolder& folder,
                     long group,
                     const std::vector<int>& orders,
                     const StreamStateWriter& writeState,
                     CountMethod method = CountMethod::stream);

// Hands the state the save at `path` holds to a stream, checking its checksum again as it goes, since the file may
// have changed since its orders were read.
StreamStateReader streamSaveReader(const std::string& path);

// Hands the first bytes of the state the save at `path` holds to `take`, its checksum unchecked: for a look at where
// its stream stands, not to go on from. False when it cannot be read, or `take` says so.
bool readSaveStart(const std::string& path, const std::function<bool(const StateBytesIn& in)>& take);

// Reads the first lines of the save `name` in `folder` strictly: a FileError naming it when they are damaged or are
// not those of the stream (method, group, orders) its name gives. Nothing when it is gone meanwhile.
void checkSaveMatchesItsName(const std::string& folder, const std::string& name);

// The orders that the saves among `names` hold, from their first lines. A save whose first lines cannot be read, or
// do not match its name, is passed over here: the run that takes it up, or reads the folder strictly, names it.
std::set<int> ordersOfSaves(const std::string& folder, const std::set<std::string>& names);

// Removes a save that is of no more use; nothing when it is not there.
void removeStreamSave(const std::string& path);

// Removes the saves among `names` whose streams' groups are all written (`written` says of an order and a group), as a
// copy of a share run beside another, and stopped, can leave them; each is taken out of `names`. A save whose first
// lines cannot be read, or do not match its name, is left for the run that takes it up to name.
void removeFinishedStreamSaves(const std::string& folder,
                               std::set<std::string>& names,
                               const std::function<bool(int order, long group, CountMethod method)>& written);

// How far the stream (or group of the recurrence) of `method` whose save is at `path` had got when it was saved, from 0
// to 1, `plan` being its largest order's; below 0 when the save cannot be read. A FileError when the save is not of
// this version.
double savedFraction(const std::string& path, const OrderPlan& plan, CountMethod method);

}  // namespace magic_series
