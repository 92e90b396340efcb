// The guide's GNU parallel recipe, run as written, on this machine instead of the cluster's: one share at a time,
// then the join. Only the machines, the folder, the order and the number of shares are changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "guide_recipes.h"
#include "run_program.h"

namespace {

TEST(ParallelRecipe, SharesOneAtATimeThenTheJoinGiveTheCountsOfAPlainRun)
{
    const TemporaryFolder scratch;
    const std::string recipe = guideRecipe("parallel");
    ASSERT_NE(recipe.find("parallel -j1 -S node1,node2,node3 "), std::string::npos) << recipe;
    const std::string commands = withReplacements(
        recipe, {{"node1,node2,node3", ":"}, {"50", "3"}, {"1000\n", "80\n"}, {"/shared/order-1000", scratch.path}});
    const std::string programs = std::filesystem::path(MAGIC_SERIES_EXACT_PROGRAM).parent_path();
    const Outcome outcome =
        runProgram("/usr/bin/env",
                   {"PATH=" + programs + ":/usr/bin:/bin", "HOME=" + scratch.path, "/bin/sh", "-c", commands},
                   Output::pipe);
    EXPECT_EQ(outcome.exitStatus, 0) << commands << outcome.err;
    EXPECT_EQ(outcome.out, runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"80"}, Output::pipe).out);
}

}  // namespace
