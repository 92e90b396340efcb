// What magic-series-exact does when memory runs out for anything but a group's working space (which the counting
// takes itself and answers for: the group is tried again alone, or its order declared out of memory).
#pragma once

namespace magic_series {

// From now on an allocation that fails, through new or in GMP, ends the run with the line "magic-series-exact: not
// enough memory" on standard error and exit status 1 (or the one set below). Such allocations are small: when one
// fails there would not be memory even to throw an exception, nor does GMP let its allocations fail.
void endRunsOutOfMemoryWithOneLine();

// glibc raises its threshold for giving a large block a mapping of its own each time such a block is freed; after
// that a group's working space comes from the heap, which may keep it from the system once fragmented. A fixed
// threshold keeps each group's space a mapping of its own, given back whole when the group is done, so what one
// group leaves behind never keeps the next from fitting. And one heap for all threads: glibc reserves 64 MiB of
// address space for each further heap it makes for a thread, and keeps it after the thread has ended.
void giveMemoryBackWhole();

// For a run whose orders are all counted by the recurrence: each of its products takes and frees the same few large
// blocks, thousands of times a group. Mapped afresh each time, their pages are cleared by the system on every use
// (a sixth of the time at order 800); kept in the heap, they are used again as they are.
void keepLargeBlocksForReuse();

// The exit status of a run that memory ran out for: --check has statuses of its own.
void setOutOfMemoryStatus(int status);

}  // namespace magic_series
