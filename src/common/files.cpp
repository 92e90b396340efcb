/*
 * Builds the line a file error carries and the line that closes a checksummed file.
 */
#include "common/files.h"

#include <cstdio>
#include <cstring>

#include "common/messages.h"

namespace magic_series {

void failSystem(const std::string& what, const std::string& path, int error)
{
    throw FileError(what + " " + shownArgument(path) + ": " + std::strerror(error));
}

std::string checksumLine(std::uint32_t crc)
{
    char line[32];
    // Padded with zeros to eight digits, so 0x1a gives "crc32 0000001a".
    std::snprintf(line, sizeof line, "crc32 %08x\n", static_cast<unsigned>(crc));
    return line;
}

}  // namespace magic_series
