/*
 * Reads the guide and the job script whole from disk, cuts one marked code block out of the guide,
 * and adapts copied text by plain substring replacement.
 */
#include "guide_recipes.h"

#include <fstream>
#include <sstream>

namespace {

std::string fileText(const char* path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

std::string guideRecipe(const std::string& name)
{
    const std::string guide = fileText(LONG_RUNS_GUIDE);
    const std::size_t marker = guide.find("<!-- recipe: " + name + " -->\n");
    const std::size_t open = guide.find("```", marker);
    const std::size_t start = guide.find('\n', open);
    const std::size_t close = guide.find("\n```", start);
    // A search from npos finds nothing, so a missing newline at start also leaves close npos.
    if (marker == std::string::npos || open == std::string::npos || close == std::string::npos) {
        return "";
    }
    // The length takes in the newline before the closing fence.
    return guide.substr(start + 1, close - start);
}

std::string jobScript()
{
    return fileText(JOB_SCRIPT);
}

std::string withReplacements(std::string text, const std::vector<std::pair<std::string, std::string>>& replacements)
{
    for (const auto& [from, to] : replacements) {
        // Resuming past the inserted text keeps a `to` that contains its `from` from being
        // replaced again.
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    }
    return text;
}
