// Saves of streams in progress, kept in the state folder beside the finished groups, so that a stream stopped by a
// signal, a time limit or a crash goes on from its last save rather than from its start.
#pragma once

#include <string>
#include <vector>

#include "exact/residue_stream.h"
#include "exact/state_folder.h"

namespace magic_series {

// The save of the stream of group `group` whose largest order is `largestOrder`.
std::string streamSavePath(const std::string& folder, long group, int largestOrder);

// Writes a save of the stream of group `group` over `orders`, whole or not at all, flushed to the disk, in place of
// the one before. A StateError when it cannot be written.
void writeStreamSave(const StateFolder& folder,
                     long group,
                     const std::vector<int>& orders,
                     const StreamStateWriter& writeState);

// The orders of the save at `path`, read after its checksum has been checked over the whole file: false when there
// is no save there. A StateError, naming the file, when it is damaged or not a save of this group.
bool readStreamSaveOrders(const std::string& path, long group, std::vector<int>& orders);

// Hands the state the save at `path` holds to a stream, checking its checksum again as it goes, since the file may
// have changed since its orders were read.
StreamStateReader streamSaveReader(const std::string& path);

// Removes the save of a stream once its groups are written; nothing when there is none.
void removeStreamSave(const StateFolder& folder, long group, int largestOrder);

}  // namespace magic_series
