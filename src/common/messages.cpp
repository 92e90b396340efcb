/*
 * Builds the text of one-line messages and writes complaints to standard error. Escaping is
 * separate from printing: complainAs and refuseAs print their text as it comes, so outside text
 * must go through shownArgument first.
 */
#include "common/messages.h"

#include <cstdio>

namespace magic_series {

std::string shownArgument(const std::string& argument)
{
    static const char digits[] = "0123456789abcdef";
    std::string shown;
    for (const char c : argument) {
        // Unsigned, because a negative char would pass the test below 0x20 and then index digits
        // wrongly. Byte 0xc3 gives 12 and 3, shown as \xc3.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            shown += "\\n";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c == '\\') {
            // Doubled, so that a typed backslash cannot be mistaken for the start of an escape.
            shown += "\\\\";
        } else if (byte < 0x20 || byte >= 0x7f) {
            shown += "\\x";
            shown += digits[byte >> 4];
            shown += digits[byte & 0xf];
        } else {
            shown += c;
        }
    }
    return shown;
}

std::string counted(long number, const char* one, const char* several)
{
    // Zero takes the plural: "0 orders".
    return std::to_string(number) + " " + (number == 1 ? one : several);
}

void complainAs(const char* program, const std::string& text)
{
    std::fprintf(stderr, "%s: %s\n", program, text.c_str());
}

void refuseAs(const char* program, const std::string& text)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program, text.c_str(), program);
}

std::string versionText(const char* program, const char* version)
{
    return std::string(program) + " " + version +
           "\n"
           "Copyright (C) 2026 The magic-series developers.\n"
           "License MIT: <https://opensource.org/licenses/MIT>.\n"
           "This is free software: you are free to change and redistribute it.\n"
           "There is NO WARRANTY, to the extent permitted by law.\n";
}

}  // namespace magic_series
