// What the tests of magic-series-exact's state folder share: the program run with a folder, the folder's files read
// and named, files changed as damage or a forger would change them, and a run stopped by a signal at a chosen file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "run_program.h"

namespace magic_series {

// Every file in a folder, hidden ones too: its contents and its inode, so that a file rewritten in place or replaced
// under the same name shows as a change. What is not a regular file (a FIFO, a link that leads nowhere) is not read,
// only named.
struct FileState {
    std::string contents;
    ino_t inode;
    bool operator==(const FileState&) const = default;
};
using FolderState = std::map<std::string, FileState>;
FolderState folderState(const std::string& folder);

bool isStreamFile(const std::string& name);
// The files that hold finished groups: a stream's, or one group's of an earlier version.
std::size_t groupFiles(const FolderState& files);
// Standard error without the lines that runs saving on schedule write where it is not a terminal.
std::string withoutSaveLines(const std::string& err);

// The temporary files: hidden files but the locks of streams (".lock.stream-..."), which a killed run leaves.
std::size_t hiddenFiles(const FolderState& files);
std::size_t streamSaves(const FolderState& files);

// The name of a group's file of the second version, one file an order and group; of a stream's file.
std::string groupFile(int order, int group);
std::string streamFile(int group, int largestOrder);
std::string recurrenceFile(int group, int order);

// "crc32 " and zlib's CRC-32 of `body`, as the last line of a state file.
std::string crc32Line(const std::string& body);
// A state file's text with its checksum line made to fit the rest again, as a file forged with care would be.
std::string withChecksumRedone(const std::string& text);

void overwrite(const std::string& path, const std::string& contents);

Outcome runExact(const std::vector<std::string>& arguments);
std::vector<std::string> withState(const std::string& folder, std::vector<std::string> arguments);

// A run with state folder `state`, sent `signal` as soon as `stopNow` says so of a file made in the folder (which is
// made first, so that it can be watched from the start). The outcome is that of a run that ended by itself when no
// such file came; what it wrote to standard error is kept beside the folder.
Outcome stoppedWhen(const std::string& state,
                    const std::vector<std::string>& arguments,
                    int signal,
                    const std::function<bool(const std::string& madeFile)>& stopNow);

// A run with state folder `state`, held (SIGSTOP) as soon as `holdNow` says so of a file made in the folder, while
// `meanwhile` runs, then let go on (SIGCONT) to its end: its outcome, as stoppedWhen gives it.
Outcome heldWhen(const std::string& state,
                 const std::vector<std::string>& arguments,
                 const std::function<bool(const std::string& madeFile)>& holdNow,
                 const std::function<void()>& meanwhile);

// Stops after the `count`-th stream file a run writes.
std::function<bool(const std::string&)> afterStreamFiles(int count);

// A table whose streams --memory cuts into batches of orders (two or more for each group of primes), orders from
// four groups of primes to six; under the sanitizers, which slow the program some twentyfold, four groups each.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int firstTableOrder = 80;
inline constexpr int lastTableOrder = 90;
inline const std::vector<std::string> tableArguments = {"--memory", "2500K", "--threads", "2", "80-90"};
#else
inline constexpr int firstTableOrder = 130;
inline constexpr int lastTableOrder = 150;
inline const std::vector<std::string> tableArguments = {"--memory", "4M", "--threads", "2", "130-150"};
#endif

}  // namespace magic_series
