// The recurrence against the plain product: the squares, the cubes and other dimensions at small orders, each count
// reduced modulo primes of every kind the recurrence takes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/kernel_choice.h"
#include "exact/recurrence/recurrence_count.h"
#include "exact/residue/plain_product.h"

namespace magic_series {
namespace {

// Primes whose p - 1 holds 2^26 and 2^30 (transforms of any size here, by the kernel's own where it has one), one
// whose p - 1 holds only 2 (NTL's products through several primes of its own), and one near NTL's bound.
const std::uint64_t primes[] = {27 * (std::uint64_t{1} << 26) + 1, 1125845146009601, 1000000007, 1152921504606846883};

std::uint64_t reduced(const mpz_class& count, std::uint64_t prime)
{
    const mpz_class residue = count % mpz_class(std::to_string(prime));
    return std::stoull(residue.get_str());
}

TEST(Recurrence, AgreesWithThePlainProductInEveryDimension)
{
    for (const std::uint64_t prime : primes) {
        ASSERT_LT(prime, recurrencePrimeBound());
    }
    std::vector<std::pair<int, int>> cases;
    for (int n = 0; n <= 24; ++n) {
        cases.push_back({n, 2});
    }
    for (int n = 0; n <= 10; ++n) {
        cases.push_back({n, 3});
    }
    for (const auto& [n, dimension] : {std::pair{5, 1},
                                       std::pair{40, 1},
                                       std::pair{6, 4},
                                       std::pair{5, 5},
                                       std::pair{4, 6},
                                       std::pair{3, 9},
                                       std::pair{2, 20},
                                       std::pair{60, 2},
                                       std::pair{25, 3}}) {
        cases.push_back({n, dimension});
    }
    for (const auto& [n, dimension] : cases) {
        const mpz_class count = plainProductCount(n, dimension);
        for (const std::uint64_t prime : primes) {
            EXPECT_EQ(recurrenceCountModulo(n, dimension, prime), reduced(count, prime))
                << "order " << n << ", dimension " << dimension << ", prime " << prime;
        }
    }
}

// Orders no stream reaches, whose counts are known in closed form: order 2 of dimension D has the 2^(D-1) pairs
// a, 2^D + 1 - a; order 300 of dimension 1 the one series 1 .. 300.
TEST(Recurrence, CountsOrdersBeyondTheStream)
{
    for (const std::uint64_t prime : primes) {
        for (const int dimension : {40, 50, 59}) {
            EXPECT_EQ(recurrenceCountModulo(2, dimension, prime), reduced(mpz_class(1) << (dimension - 1), prime))
                << "dimension " << dimension << ", prime " << prime;
        }
        EXPECT_EQ(recurrenceCountModulo(300, 1, prime), 1u);
    }
}

// The states a count saves at each of its steps, run through to its end: its residue in `residue`.
std::vector<RecurrenceState> savesAtEveryStep(int n, int dimension, std::uint64_t prime, std::uint64_t& residue)
{
    std::vector<RecurrenceState> saves;
    const RecurrenceCallbacks saving{[] { return true; },
                                     [] { return true; },
                                     [&](const RecurrenceState& state) {
                                         saves.push_back(state);
                                         return true;
                                     }};
    EXPECT_EQ(recurrenceCount(n, dimension, prime, saving, nullptr, residue), RecurrenceEnd::finished);
    return saves;
}

// The count taken up from `save` to its end.
std::uint64_t countFrom(int n, int dimension, std::uint64_t prime, const RecurrenceState& save)
{
    std::uint64_t residue = 0;
    EXPECT_EQ(recurrenceCount(n,
                              dimension,
                              prime,
                              {[] {
                                  return true;
                              }},
                              &save,
                              residue),
              RecurrenceEnd::finished)
        << "order " << n << " from term " << save.term;
    return residue;
}

// A count stopped at any step and taken up again from the state it saved there gives the count of a run through, at
// the transform primes the program takes and at a prime where the library needs several of its own; a state that
// does not fit the count is refused.
TEST(Recurrence, GoesOnFromEveryStepItSavedAndRefusesAStateThatDoesNotFit)
{
    const std::uint64_t transformPrime = 1125845146009601;  // 1048525 * 2^30 + 1
    for (const std::uint64_t prime : {transformPrime, std::uint64_t{1000000007}}) {
        for (const auto& [n, dimension] : {std::pair{30, 2}, std::pair{11, 3}, std::pair{4, 20}}) {
            const std::uint64_t through = recurrenceCountModulo(n, dimension, prime);
            std::uint64_t residue = 0;
            const std::vector<RecurrenceState> saves = savesAtEveryStep(n, dimension, prime, residue);
            EXPECT_EQ(residue, through);
            ASSERT_EQ(static_cast<long>(saves.size()), recurrenceSteps(n, dimension) - 1)
                << "a save after the first power and after each term";
            for (const RecurrenceState& save : saves) {
                EXPECT_EQ(countFrom(n, dimension, prime, save), through)
                    << "order " << n << ", dimension " << dimension << ", from term " << save.term;
            }

            // Stopped at a step: no count, and the save at the stop is the last one told.
            int steps = 0;
            RecurrenceCallbacks stopping{[&] {
                return ++steps < 2;
            }};
            EXPECT_EQ(recurrenceCount(n, dimension, prime, stopping, nullptr, residue), RecurrenceEnd::stopped);

            RecurrenceState beyond = saves.back();
            ++beyond.term;
            RecurrenceState noResidue = saves.back();
            noResidue.sum.back() = prime;
            RecurrenceState tooLong = saves.back();
            tooLong.sum.resize(static_cast<std::size_t>(recurrenceDegree(n)) + 1, 1);
            for (const RecurrenceState* wrong : {&beyond, &noResidue, &tooLong}) {
                EXPECT_EQ(recurrenceCount(n,
                                          dimension,
                                          prime,
                                          {[] {
                                              return true;
                                          }},
                                          wrong,
                                          residue),
                          RecurrenceEnd::stateRefused);
            }
        }
    }
}

// A count shared by 1 to 4 threads gives the residue of one thread and of NTL's products (the portable kernel),
// at the orders and transform primes of this table: each product's transforms split down to blocks of 64 values.
TEST(Recurrence, CountsOnAnyNumberOfThreadsAsOnOne)
{
    struct Case {
        int n, dimension;
        std::uint64_t prime;
    };
    const Case cases[] = {{30, 2, 1125845146009601},
                          {100, 2, 1125845146009601},
                          {100, 2, 27 * (std::uint64_t{1} << 26) + 1},
                          {200, 2, 1125845146009601},
                          {40, 3, 1125845146009601}};
    const Kernel was = activeKernel();
    for (const Case& c : cases) {
        useKernel(Kernel::portable);
        const std::uint64_t library = recurrenceCountModulo(c.n, c.dimension, c.prime);
        useKernel(was);
        for (const int threads : {1, 2, 3, 4}) {
            EXPECT_EQ(recurrenceCountModulo(c.n, c.dimension, c.prime, threads), library)
                << "order " << c.n << ", dimension " << c.dimension << ", prime " << c.prime << ", " << threads
                << " threads, against NTL's products";
        }
    }
}

// A count saved on some number of threads goes on on any other to the same residue.
TEST(Recurrence, GoesOnFromASaveOnAnotherNumberOfThreads)
{
    const std::uint64_t prime = 1125845146009601;
    const int n = 100;
    const std::uint64_t through = recurrenceCountModulo(n, 2, prime);
    for (const int saving : {1, 3}) {
        std::vector<RecurrenceState> saves;
        const RecurrenceCallbacks saveEach{[] { return true; },
                                           [] { return true; },
                                           [&](const RecurrenceState& state) {
                                               saves.push_back(state);
                                               return true;
                                           }};
        std::uint64_t residue = 0;
        ASSERT_EQ(recurrenceCount(n, 2, prime, saveEach, nullptr, residue, saving), RecurrenceEnd::finished);
        EXPECT_EQ(residue, through) << saving << " threads through";
        for (const int resuming : {1, 2, 4}) {
            for (const RecurrenceState& save : {saves.front(), saves[saves.size() / 2]}) {
                residue = 0;
                EXPECT_EQ(recurrenceCount(n,
                                          2,
                                          prime,
                                          {[] {
                                              return true;
                                          }},
                                          &save,
                                          residue,
                                          resuming),
                          RecurrenceEnd::finished);
                EXPECT_EQ(residue, through)
                    << "saved on " << saving << " threads at term " << save.term << ", resumed on " << resuming;
            }
        }
    }
}

// A count saved under one kernel goes on under every other to the same count: the states are plain residues.
TEST(Recurrence, SavesGoOnUnderEveryKernel)
{
    const Kernel was = activeKernel();
    const std::uint64_t prime = 1125845146009601;
    for (const auto& [n, dimension] : {std::pair{40, 2}, std::pair{9, 3}}) {
        const std::uint64_t through = recurrenceCountModulo(n, dimension, prime);
        for (const Kernel saving : kernelsThisProcessorRuns()) {
            useKernel(saving);
            std::uint64_t residue = 0;
            const std::vector<RecurrenceState> saves = savesAtEveryStep(n, dimension, prime, residue);
            EXPECT_EQ(residue, through) << "order " << n << " under " << kernelName(saving);
            for (const Kernel resuming : kernelsThisProcessorRuns()) {
                useKernel(resuming);
                for (const RecurrenceState& save : {saves.front(), saves[saves.size() / 2], saves.back()}) {
                    EXPECT_EQ(countFrom(n, dimension, prime, save), through)
                        << "order " << n << ", saved under " << kernelName(saving) << " at term " << save.term
                        << ", resumed under " << kernelName(resuming);
                }
            }
        }
    }
    useKernel(was);
}

}  // namespace
}  // namespace magic_series
