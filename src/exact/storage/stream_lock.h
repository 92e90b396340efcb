// Locks on the streams of a state folder, so that two runs of the same share (a task started twice, a job submitted
// again while the first still runs) never work out the same stream: the second leaves it to the first.
#pragma once

#include <string>

#include "common/files.h"
#include "exact/storage/state_folder.h"

namespace magic_series {

// ".lock.stream-group-G-to-N" ("dimension-3-", "recurrence-" as the saves have them): the hidden file in the folder
// whose lock stands for the stream of group G whose largest order is N.
std::string pieceLockName(long group, int largestOrder, int dimension, CountMethod method);

enum class StreamLockState {
    held,         // this run holds it now, until `lock` is closed or the process ends, however it ends
    busy,         // another live run holds it
    unsupported,  // the file system takes no locks: nothing is held
};

// Takes the lock on a stream without waiting: an open file description lock (fcntl F_OFD_SETLK) on its file, which
// the system drops when the run ends, also when it is killed, and which NFS passes on to its server. A FileError
// when the file cannot be made.
StreamLockState lockStream(const std::string& folder, const std::string& lockName, Descriptor& lock);

// Removes the lock file, then lets go of the lock: the stream is done with, finished or saved.
void unlockStream(const std::string& folder, const std::string& lockName, Descriptor& lock);

// Whether a live run holds the lock on the stream, without taking it: false where there is no lock file, or the file
// system takes no locks.
bool streamIsLocked(const std::string& folder, const std::string& lockName);

}  // namespace magic_series
