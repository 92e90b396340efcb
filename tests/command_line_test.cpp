// What magic-series-exact and magic-series-list say at their command lines, as GNU tools say it: a refused argument
// and the pointer to --help, a help that fits a terminal of 80 columns, a version with its copyright and licence; and
// the bash completions, which offer every option the help names; and the kernel that MAGIC_SERIES_KERNEL names;
// and orders written as people write them, 1e6 and 10^6 as 1000000.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/written_numbers.h"
#include "run_program.h"

namespace magic_series {
namespace {

struct Program {
    const char* path;
    std::string name;
};

const Program programs[] = {{MAGIC_SERIES_EXACT_PROGRAM, "magic-series-exact"},
                            {MAGIC_SERIES_LIST_PROGRAM, "magic-series-list"}};

// Each text a value, worked out by hand; none where the text is not a whole number, and the bound above 2^63.
TEST(CommandLine, ReadsNumbersWrittenWithPowersOfTen)
{
    constexpr std::uint64_t none = ~std::uint64_t{0};
    const struct {
        const char* text;
        std::uint64_t value;
    } cases[] = {
        // Digits alone.
        {"0", 0},
        {"1000000", 1000000},
        {"007", 7},
        {"99999999999999999999", tooLargeNumber},
        // A power of ten after e or E, the digits before it with a fraction or without.
        {"1e6", 1000000},
        {"1E6", 1000000},
        {"2.5e3", 2500},
        {"1.25e2", 125},
        {"1.500e3", 1500},
        {"3e0", 3},
        {"0e9", 0},
        {"1e18", 1000000000000000000},
        {"1e19", tooLargeNumber},
        {"1e99999", tooLargeNumber},
        // A power.
        {"10^6", 1000000},
        {"2^10", 1024},
        {"7^0", 1},
        {"0^5", 0},
        {"1^99999", 1},
        {"2^62", std::uint64_t{1} << 62},
        {"2^63", tooLargeNumber},
        {"2^64", tooLargeNumber},
        // Not whole numbers, or not numbers.
        {"1.5e0", none},
        {"1.25e1", none},
        {"1e", none},
        {"e6", none},
        {"1.e3", none},
        {".5e1", none},
        {"1e+6", none},
        {"1e-6", none},
        {"1e6e2", none},
        {"10^", none},
        {"^6", none},
        {"10^6^2", none},
        {"10**6", none},
        {"2.5", none},
        {"", none},
        {" 5", none},
        {"5x", none},
        {"1,000", none},
    };
    for (const auto& number : cases) {
        const std::optional<std::uint64_t> value = readWrittenNumber(number.text);
        EXPECT_EQ(value.value_or(none), number.value) << "'" << number.text << "'";
    }
}

TEST(CommandLine, EveryProgramAnswersAsGnuToolsDo)
{
    for (const Program& program : programs) {
        const Outcome refused = runProgram(program.path, {"--frobnicate"}, Output::pipe);
        EXPECT_EQ(refused.exitStatus, 2) << program.name;
        EXPECT_EQ(refused.out, "") << program.name;
        EXPECT_EQ(refused.err,
                  program.name + ": unknown option '--frobnicate'\nTry '" + program.name +
                      " --help' for more information.\n");

        for (const char* option : {"--help", "-h"}) {
            const Outcome help = runProgram(program.path, {option}, Output::pipe);
            EXPECT_EQ(help.exitStatus, 0) << program.name << " " << option;
            EXPECT_EQ(help.err, "") << program.name << " " << option;
            EXPECT_EQ(help.out.rfind("Usage: " + program.name + " [OPTION]... ", 0), 0u) << help.out;
            std::istringstream lines(help.out);
            for (std::string line; std::getline(lines, line);) {
                EXPECT_LT(line.size(), 80u) << program.name << " " << option << ": '" << line << "'";
            }
        }

        for (const char* option : {"--version", "-V"}) {
            const Outcome version = runProgram(program.path, {option}, Output::pipe);
            EXPECT_EQ(version.exitStatus, 0) << program.name << " " << option;
            EXPECT_EQ(version.out,
                      program.name + " " MAGIC_SERIES_VERSION "\n"
                                     "Copyright (C) 2026 The magic-series developers.\n"
                                     "License MIT: <https://opensource.org/licenses/MIT>.\n"
                                     "This is free software: you are free to change and redistribute it.\n"
                                     "There is NO WARRANTY, to the extent permitted by law.\n");
        }
    }
}

// The words bash offers for the command line `words`, the last being completed, from the program's completion.
std::vector<std::string> completed(const std::string& program, const std::vector<std::string>& words)
{
    std::string line = "source '" COMPLETIONS "/" + program + "'; COMP_WORDS=(";
    for (const std::string& word : words) {
        line += " '" + word + "'";
    }
    line += "); COMP_CWORD=" + std::to_string(words.size() - 1) + "; $(complete -p " + words.front() +
            " | sed -n 's/.*-F \\([^ ]*\\).*/\\1/p') " + "&& printf '%s\\n' \"${COMPREPLY[@]}\"";
    const Outcome outcome = runProgram("/bin/bash", {"-c", line}, Output::pipe);
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    std::vector<std::string> offered;
    std::istringstream lines(outcome.out);
    for (std::string word; std::getline(lines, word);) {
        if (!word.empty()) {
            offered.push_back(word);
        }
    }
    return offered;
}

// Every long option the help names, and nothing else, is offered after "--"; --method's values after it, as the MPI
// build is completed as the program is; options that take a number are left to the user.
TEST(CommandLine, BashCompletesEveryOptionTheHelpNames)
{
    for (const Program& program : programs) {
        std::set<std::string> named;
        const std::string help = runProgram(program.path, {"--help"}, Output::pipe).out;
        // The lines "  --name ..." and "  -x, --name ...".
        std::istringstream lines(help);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("  -", 0) != 0) {
                continue;
            }
            const std::size_t start = line.size() > 6 && line.substr(4, 2) == ", " ? 6 : 2;
            if (line.substr(start, 2) == "--") {
                const std::size_t end = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", start + 2);
                named.insert(line.substr(start, end - start));
            }
        }
        const std::vector<std::string> offered = completed(program.name, {program.name, "--"});
        EXPECT_EQ(std::set<std::string>(offered.begin(), offered.end()), named) << program.name;
        EXPECT_GE(named.size(), 8u) << help;
    }
    EXPECT_EQ(completed("magic-series-exact", {"magic-series-exact-mpi", "--st"}),
              (std::vector<std::string>{"--state", "--status"}));
    EXPECT_EQ(completed("magic-series-exact", {"magic-series-exact", "--method", ""}),
              (std::vector<std::string>{"stream", "recurrence", "auto"}));
    EXPECT_EQ(completed("magic-series-exact", {"magic-series-exact", "--method=r"}),
              (std::vector<std::string>{"recurrence"}));
    EXPECT_EQ(completed("magic-series-exact", {"magic-series-exact", "--threads", ""}), std::vector<std::string>{});
}

TEST(CommandLine, TheKernelNamedIsRunOrRefused)
{
    const std::vector<std::string> arguments = {"--method", "stream", "30", "100"};
    const Outcome plain = runProgram(MAGIC_SERIES_EXACT_PROGRAM, arguments, Output::pipe);
    ASSERT_EQ(plain.exitStatus, 0) << plain.err;
    std::vector<KernelCase> kernels = kernelCasesHere();
    for (const auto& kernel : kernels) {
        setenv("MAGIC_SERIES_KERNEL", kernel.name.c_str(), 1);
        const Outcome outcome = runProgram(MAGIC_SERIES_EXACT_PROGRAM, arguments, Output::pipe);
        if (kernel.runsHere) {
            EXPECT_EQ(outcome.exitStatus, 0) << kernel.name << ": " << outcome.err;
            EXPECT_EQ(outcome.out, plain.out) << kernel.name;
        } else {
            EXPECT_EQ(outcome.exitStatus, 2) << kernel.name;
            EXPECT_EQ(outcome.out, "") << kernel.name;
            EXPECT_EQ(outcome.err, "magic-series-exact: " + kernel.refusal + "\n") << kernel.name;
        }
    }
    unsetenv("MAGIC_SERIES_KERNEL");
}

}  // namespace
}  // namespace magic_series
