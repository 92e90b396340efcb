/*
 * Cuts a marked code block out of the README by a chain of searches, each starting where the last
 * one hit, and adapts it by plain substring replacement.
 */
#include "readme_recipes.h"

#include <fstream>
#include <sstream>

std::string readmeRecipe(const std::string& name)
{
    std::ifstream file(README_FILE);
    std::stringstream text;
    text << file.rdbuf();
    const std::string readme = text.str();
    const std::size_t marker = readme.find("<!-- recipe: " + name + " -->\n");
    const std::size_t open = readme.find("```", marker);
    const std::size_t start = readme.find('\n', open);
    const std::size_t close = readme.find("\n```", start);
    // An unreadable README gives empty text, so it ends here too.
    if (marker == std::string::npos || open == std::string::npos || close == std::string::npos) {
        return "";
    }
    // The length takes in the newline before the closing fence, so the last command keeps its line
    // end.
    return readme.substr(start + 1, close - start);
}

std::string withReplacements(std::string text, const std::vector<std::pair<std::string, std::string>>& replacements)
{
    for (const auto& [from, to] : replacements) {
        // The search resumes past the inserted text, so a `to` that contains its `from` is not
        // replaced again.
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    }
    return text;
}
