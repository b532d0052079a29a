// Strength limiting: the Elo-to-depth table and what the limiting options make of one search.
#include <gtest/gtest.h>

#include "search.h"

using namespace Velkor;
using Search::getHandicapDepth;

// The pairs sit on both sides of a step, so a threshold moved by one point fails: 1999 gives 6 and
// 2000 gives 7, 2399 gives 12 and 2400 gives 13.
TEST(HandicapDepth, FollowsTheTableAtItsBoundaries) {
    const struct {
        int elo, depth;
    } cases[] = {{1350, 4},  {1351, 4},  {1700, 5},  {1999, 6},  {2000, 7}, {2199, 9},
                 {2200, 10}, {2399, 12}, {2400, 13}, {2600, 16}, {2850, 20}};
    for (const auto& c : cases) EXPECT_EQ(getHandicapDepth(c.elo), c.depth) << "Elo " << c.elo;
}

// Starting at 1351 makes the first comparison 1351 against 1350, the lowest Elo tested. The loop
// also covers the values between the samples of the table test.
TEST(HandicapDepth, NeverFallsAsTheEloRises) {
    // A step down anywhere in the option range would make a higher setting search shallower.
    for (int elo = 1351; elo <= 2850; ++elo)
        EXPECT_GE(getHandicapDepth(elo), getHandicapDepth(elo - 1)) << "Elo " << elo;
}

TEST(StrengthSettings, DeriveFromTheOptionsAndTheGoDepth) {
    struct Case {
        const char* what;
        // The cases fill these fields by position, so swapping two of the same type in the struct
        // would still compile and change what a case means.
        Search::StrengthOptions
            options; // UCI_LimitStrength, UCI_Elo, LimitStrength_CB, ELO_CB, Handicapped Depth
        // Zero stands for no go depth. It does not count as the shallower limit: 1999 with depth 0
        // expects 6, while 2850 with depth 5 expects 5.
        int goDepth;
        Search::StrengthSettings expected; // limited, Elo, depth limit, pawns, winnable, imbalances
    };
    // Where the two Elo options differ, the expected depth shows which was read: 2000 gives 7, but
    // the unused 1350 would give 4. Pawns switch on between 1999 and 2000.
    const Case cases[] = {
        {"off: the Elo options change nothing",
         {false, 1350, false, 1350, true},
         0,
         {false, 1350, 0, true, true, true}},
        {"off: the go depth stays", {false, 2850, false, 2850, true}, 9, {false, 2850, 9, true, true, true}},
        {"both pairs on: UCI_Elo wins",
         {true, 1999, true, 2850, true},
         0,
         {true, 1999, 6, false, false, false}},
        {"engine pair alone reads ELO_CB",
         {false, 1350, true, 2000, true},
         0,
         {true, 2000, 7, true, false, false}},
        {"winnable from 2200", {true, 2199, false, 2850, true}, 0, {true, 2199, 9, true, false, false}},
        {"imbalances from 2400", {true, 2200, false, 2850, true}, 0, {true, 2200, 10, true, true, false}},
        {"2399", {true, 2399, false, 2850, true}, 0, {true, 2399, 12, true, true, false}},
        {"all terms at 2400", {true, 2400, false, 2850, true}, 0, {true, 2400, 13, true, true, true}},
        {"no handicap: no cap", {true, 1350, false, 2850, false}, 0, {true, 1350, 0, false, false, false}},
        {"no handicap: the go depth",
         {true, 1350, false, 2850, false},
         3,
         {true, 1350, 3, false, false, false}},
        {"a shallower go depth wins", {true, 2850, false, 2850, true}, 5, {true, 2850, 5, true, true, true}},
        {"a deeper go depth is capped",
         {true, 1350, false, 2850, true},
         30,
         {true, 1350, 4, false, false, false}},
    };
    // EXPECT lets the remaining fields and cases run after a mismatch, and the case text tells
    // which row failed.
    for (const Case& c : cases) {
        const Search::StrengthSettings s = Search::strength_settings(c.options, c.goDepth);
        const Search::StrengthSettings& e = c.expected;
        EXPECT_EQ(s.limitStrength, e.limitStrength) << c.what;
        EXPECT_EQ(s.uciElo, e.uciElo) << c.what;
        EXPECT_EQ(s.depthLimit, e.depthLimit) << c.what;
        EXPECT_EQ(s.pawnsToEvaluate, e.pawnsToEvaluate) << c.what;
        EXPECT_EQ(s.winnableToEvaluate, e.winnableToEvaluate) << c.what;
        EXPECT_EQ(s.imbalancesToEvaluate, e.imbalancesToEvaluate) << c.what;
    }
}
