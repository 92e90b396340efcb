// The recipes of the guide to long runs, and the Slurm job script, as their readers copy them: for the tests that
// run them against real engines.
#pragma once

#include <string>
#include <utility>
#include <vector>

// The code block that follows the line `<!-- recipe: NAME -->` in docs/long-runs.md; empty if there is none.
std::string guideRecipe(const std::string& name);

// examples/shares.sh, the job script for Slurm job arrays.
std::string jobScript();

// `text` with every `from` replaced by its `to`, one pair after the other.
std::string withReplacements(std::string text, const std::vector<std::pair<std::string, std::string>>& replacements);
