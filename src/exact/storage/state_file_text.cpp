/*
 * Reads a state file whole and takes it apart with exact comparisons. readStateFile fetches the
 * text, checkedBody verifies and cuts off the checksum line, and a LineReader then walks the rest,
 * each call to nextLine or numbers using up one line. The parsers work on views into the caller's
 * string, which must outlive them, as must the path a LineReader refers to. Complaints about a
 * file's contents end in failFile, which throws, so code after a failed check is not reached.
 */
#include "exact/storage/state_file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "common/messages.h"
#include "exact/storage/state_folder.h"

namespace magic_series {

namespace {

constexpr std::string_view anyVersionLine = "magic-series-exact group ";
constexpr std::string_view checksumLabel = "crc32 ";

}  // namespace

void failFile(const std::string& path, const std::string& why)
{
    throw FileError("state file " + shownArgument(path) + " " + why);
}

bool readStateFile(const std::string& path, std::string& text)
{
    Descriptor file{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0) {
        // Kept at once, because the lstat below may change errno. If lstat finds the name although
        // open reported ENOENT, the name is a link whose target is missing, which must not pass
        // for an absent file.
        const int error = errno;
        struct stat link {};
        if (error == ENOENT && lstat(path.c_str(), &link) == 0) {
            failFile(path, "is a symbolic link that leads nowhere");
        }
        if (error == ENOENT) {
            return false;
        }
        failSystem("cannot read state file", path, error);
    }
    struct stat status {};
    // Asked of the open descriptor, not the path, so the file checked is the file read even if the
    // name is given to another meanwhile.
    if (fstat(file.fd, &status) != 0) {
        failSystem("cannot read state file", path, errno);
    }
    if (!S_ISREG(status.st_mode)) {
        failFile(path, "is not a regular file");
    }
    text.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(file.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            failSystem("cannot read state file", path, errno);
        }
        if (got == 0) {
            return true;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        // Checked after each piece, so a huge or growing file is given up at most one buffer past
        // the limit.
        if (text.size() > largestStateFile) {
            failFile(path, "is not a group file: it is far too long");
        }
    }
}

bool takeNumber(std::string_view& text, long& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    const auto length = static_cast<std::size_t>(end - text.data());
    // "0" is taken and "007" is not. On failure the text is left where it was, but value may
    // already have been overwritten.
    if (error != std::errc() || length == 0 || (text[0] == '0' && length > 1) || value >= (1L << 60)) {
        return false;
    }
    text.remove_prefix(length);
    return true;
}

bool takeText(std::string_view& text, std::string_view wanted)
{
    // substr stops at the end of the text, so a text shorter than wanted simply compares unequal.
    if (text.substr(0, wanted.size()) != wanted) {
        return false;
    }
    text.remove_prefix(wanted.size());
    return true;
}

void LineReader::fail(const std::string& why) const
{
    failFile(path, why);
}

std::string_view LineReader::nextLine()
{
    const std::size_t end = rest.find('\n');
    // A last line without its newline is refused rather than returned, as its end may be lost.
    if (end == std::string_view::npos) {
        fail("is cut short");
    }
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return line;
}

std::vector<std::uint64_t> LineReader::numbers(std::string_view label, std::size_t count)
{
    std::string_view line = nextLine();
    if (line.substr(0, label.size()) != label) {
        fail("is damaged: expected a line starting '" + std::string(label) + "'");
    }
    line.remove_prefix(label.size());
    std::vector<std::uint64_t> values;
    while (!line.empty()) {
        // One space must stand before each number. After it is removed, from_chars finds no digit
        // at a second space or at the line's end, so doubled and trailing spaces fail as well.
        // Values beyond 64 bits fail through error.
        if (line[0] != ' ') {
            fail("is damaged in its '" + std::string(label) + "' line");
        }
        line.remove_prefix(1);
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
        const auto length = static_cast<std::size_t>(end - line.data());
        if (error != std::errc() || length == 0 || (line[0] == '0' && length > 1)) {
            fail("is damaged in its '" + std::string(label) + "' line");
        }
        line.remove_prefix(length);
        values.push_back(value);
    }
    if (values.size() != count) {
        fail("is damaged: its '" + std::string(label) + "' line has " + std::to_string(values.size()) +
             " numbers, not " + std::to_string(count));
    }
    return values;
}

std::uint32_t addToChecksum(std::uint32_t crc, const void* bytes, std::size_t count)
{
    const auto* at = static_cast<const Bytef*>(bytes);
    while (count > 0) {
        // zlib takes the length as a uInt, which can be narrower than size_t, so long input goes
        // in pieces of at most 2^30 bytes, each carrying on from the last.
        const std::size_t now = std::min<std::size_t>(count, 1u << 30);
        crc = static_cast<std::uint32_t>(crc32(crc, at, static_cast<uInt>(now)));
        at += now;
        count -= now;
    }
    return crc;
}

std::uint32_t checksumOf(std::string_view text)
{
    return addToChecksum(static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0)), text.data(), text.size());
}

void checkVersion(LineReader& reader, std::string_view wanted)
{
    const std::string_view first = reader.nextLine();
    if (first == wanted) {
        return;
    }
    if (first.substr(0, anyVersionLine.size()) == anyVersionLine) {
        reader.fail("is a group file of another version (its first line is '" + shownArgument(std::string(first)) +
                    "', not '" + std::string(wanted) + "')");
    }
    reader.fail("is not a group file of this program (its first line is not '" + std::string(wanted) + "')");
}

std::string_view checkedBody(const std::string& path, std::string_view text, std::string_view version)
{
    // The checksum first: a damaged file is reported as damaged, whatever its lines now say.
    if (text.empty() || text.back() != '\n') {
        failFile(path, "is cut short");
    }
    // The search starts before the final newline, which would otherwise be the one found.
    const std::size_t lastLineStart = text.rfind('\n', text.size() - 2) + 1;  // 0 when there is one line only
    const std::string_view lastLine = text.substr(lastLineStart, text.size() - 1 - lastLineStart);
    if (lastLine.substr(0, checksumLabel.size()) != checksumLabel) {
        // checkVersion throws unless the first line is the wanted one, so a file of another
        // version is named as that, and only one of this version is called cut short.
        LineReader reader{text, path};
        checkVersion(reader, version);
        failFile(path, "is cut short: it does not end in its checksum line");
    }
    const std::string_view body = text.substr(0, lastLineStart);
    // The line is rebuilt and compared whole, so extra characters or another spelling of the same
    // checksum are refused too.
    if (std::string(lastLine) + "\n" != checksumLine(checksumOf(body))) {
        failFile(path, "is damaged: its checksum does not match its contents");
    }
    return body;
}

int readPartLine(LineReader& reader)
{
    const std::string_view partLine = reader.nextLine();
    int part = 0;
    int shares = 0;
    const std::size_t slash = partLine.find('/');
    const auto readPart = [&](std::size_t from, std::size_t to, int& value) {
        const auto [end, error] = std::from_chars(partLine.data() + from, partLine.data() + to, value);
        return error == std::errc() && end == partLine.data() + to && value >= 1 && partLine[from] != '0';
    };
    // For "part 3/10" the slash is at 6: characters 5 to 6 give part 3, and 7 to 9 give shares 10.
    // The label is tested first, so the slash is known to lie behind it, and readPart needs the
    // number to fill its range exactly.
    if (partLine.substr(0, 5) != "part " || slash == std::string_view::npos || !readPart(5, slash, part) ||
        !readPart(slash + 1, partLine.size(), shares) || part > shares || shares > mostParts) {
        reader.fail("is damaged in its 'part' line");
    }
    if (!reader.rest.empty()) {
        reader.fail("is damaged: it goes on after its part line");
    }
    return shares;
}

}  // namespace magic_series
