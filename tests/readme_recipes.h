// The cluster recipes of the README, as its readers copy them, for the tests that run them against real engines.
#pragma once

#include <string>
#include <utility>
#include <vector>

// The code block that follows the line `<!-- recipe: NAME -->` in the README; empty if there is none.
std::string readmeRecipe(const std::string& name);

// `text` with every `from` replaced by its `to`, one pair after the other.
std::string withReplacements(std::string text, const std::vector<std::pair<std::string, std::string>>& replacements);
