// The state folder's files read back strictly: the whole file, only a regular file, no longer than any the program
// writes; its lines one by one against what each must say; its checksum before anything else, so that a damaged file
// is named as damaged whatever its lines now say. Every failure is a FileError that names the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"

namespace magic_series {

// A group file is a few hundred bytes, a stream file a few KiB a hundred orders; anything much longer is not one.
inline constexpr std::size_t largestStateFile = 64 * 1024;

// "state file PATH WHY", as a FileError.
[[noreturn]] void failFile(const std::string& path, const std::string& why);

// The whole file, into `text`; false when nothing has that name. Anything but a regular file is an error, found
// without waiting: a FIFO's open or read would block for as long as nobody writes to it.
bool readStateFile(const std::string& path, std::string& text);

// Reads a number written as the program writes it (digits, no leading zero) from the front of `text`: below 2^60,
// as every number of a state file is, the recurrence's primes and residues the largest.
bool takeNumber(std::string_view& text, long& value);

// Takes `wanted` from the front of `text`, if it is there.
bool takeText(std::string_view& text, std::string_view wanted);

// Reads a file's lines one by one, each against what it must say; every failure names the file.
struct LineReader {
    std::string_view rest;
    const std::string& path;

    [[noreturn]] void fail(const std::string& why) const;

    std::string_view nextLine();

    // The line's numbers after its label, exactly `count` of them, each written as the program writes it: digits
    // only, without a sign or leading zeros.
    std::vector<std::uint64_t> numbers(std::string_view label, std::size_t count);
};

// zlib's CRC-32 of the bytes, carried on from `crc` (none: of nothing before them).
std::uint32_t addToChecksum(std::uint32_t crc, const void* bytes, std::size_t count);
std::uint32_t checksumOf(std::string_view text);

// The file's first line against `wanted`: another version of these files, or no such file at all, is an error.
void checkVersion(LineReader& reader, std::string_view wanted);

// The text of a checksummed file without its checksum line, once the checksum is found to match; `version` is
// the first line the file must have, for the error when there is no checksum line at all.
std::string_view checkedBody(const std::string& path, std::string_view text, std::string_view version);

// The last line of a file, "part K/N", as the program writes it: N is returned. Nothing may follow it.
int readPartLine(LineReader& reader);

}  // namespace magic_series
