/*
 * Checks the engine's UCI options from their printed listing through to the settings the search
 * receives. Tests of the engine's own options fill a fresh OptionTable through UCI::init, while
 * the OptionAssignment fixture builds a small table whose options all share one handler. That
 * handler writes to two globals, so a test that counts calls must reset them first. The last tests
 * turn a table into Search::SettingsType and compare it with a default-built one in which a single
 * field may have been changed.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "search.h"
#include "ucioption.h"

using namespace Velkor;

namespace {

// The text is compared exactly, so a changed name, default, range or position must be changed here
// too. Every entry starts with a line break and none ends with one, which is why the whole listing
// begins with an empty line.
const char* const ExpectedListing =
    "\noption name Debug Log File type string default <empty>"
    "\noption name Threads type spin default 1 min 1 max 512"
    "\noption name Hash type spin default 16 min 1 max 33554432"
    "\noption name Clear Hash type button"
    "\noption name Ponder type check default false"
    "\noption name MultiPV type spin default 1 min 1 max 500"
    "\noption name Move Overhead type spin default 10 min 0 max 5000"
    "\noption name Slow Mover type spin default 100 min 10 max 1000"
    "\noption name UCI_Chess960 type check default false"
    "\noption name UCI_AnalyseMode type check default false"
    "\noption name UCI_LimitStrength type check default false"
    "\noption name Handicapped Depth type check default false"
    "\noption name LimitStrength_CB type check default false"
    "\noption name UCI_Elo type spin default 2850 min 1350 max 2850"
    "\noption name ELO_CB type spin default 2850 min 1350 max 2850"
    "\noption name UCI_ShowWDL type check default false"
    "\noption name SyzygyPath type string default <empty>"
    "\noption name SyzygyProbeDepth type spin default 1 min 1 max 100"
    "\noption name SyzygyProbeLimit type spin default 7 min 0 max 7"
    "\noption name Use NNUE type check default true"
    "\noption name EvalFile type string default nn-13406b1dcbe0.nnue"
    "\noption name Live Book type check default false"
    "\noption name Live Book URL type string default http://127.0.0.1:8080/livebook/query.php"
    "\noption name Live Book Timeout type spin default 5000 min 0 max 10000"
    "\noption name Live Book Retry type spin default 3 min 1 max 100"
    "\noption name Live Book Diversity type check default false"
    "\noption name Live Book Contribute type check default false"
    "\noption name Live Book Depth type spin default 100 min 1 max 100"
    "\noption name BookFile type string default <empty>"
    "\noption name BookFile2 type string default <empty>"
    "\noption name BestBookMove type check default true"
    "\noption name BookDepth type spin default 255 min 1 max 255"
    "\noption name Full depth threads type spin default 0 min 0 max 512"
    "\noption name Opening variety type spin default 0 min 0 max 40"
    "\noption name Persisted learning type combo default Off var Off var Standard var Self"
    "\noption name Read only learning type check default false"
    "\noption name MCTS type combo default Off var Off var Single var Multi"
    "\noption name Multi Strategy type spin default 20 min 0 max 100"
    "\noption name Multi MinVisits type spin default 5 min 0 max 1000"
    "\noption name Concurrent Experience type check default false"
    "\noption name Kiruv type check default false"
    "\noption name Solvendra type check default false"
    "\noption name Murelast type check default false";

TEST(OptionListing, EngineTableListsAllOptionsInCreationOrder) {
    OptionTable table;
    UCI::init(table);
    // A new engine option changes this count as well as the listing; the test for unknown names
    // repeats the number.
    EXPECT_EQ(table.size(), 43u);

    std::ostringstream out;
    out << table;
    EXPECT_EQ(out.str(), ExpectedListing);
}

TEST(OptionListing, OrderDoesNotDependOnHowManyTablesWereBuilt) {
    // The listing position comes from a process-wide counter; a second table must still list in its own
    // order.
    OptionTable first, second;
    // Filling the first table moves the shared counter on before the second table gets its first
    // entry, so Zeta does not start from a fresh count.
    UCI::init(first);
    // Zeta is added before alpha although it sorts after it, so an alphabetical listing would fail
    // here.
    second.add("Zeta") << Option(false);
    second.add("alpha") << Option(3, 0, 9);
    std::ostringstream out;
    out << second;
    EXPECT_EQ(
        out.str(),
        "\noption name Zeta type check default false\noption name alpha type spin default 3 min 0 max 9");
}

TEST(OptionTable, NamesCompareWithoutLetterCase) {
    OptionTable table;
    UCI::init(table);
    EXPECT_EQ(table.count("hash"), 1u);
    EXPECT_EQ(table.count("HASH"), 1u);
    EXPECT_EQ(table.count("live book url"), 1u);
    // Only letter case is ignored. A trailing space makes a different name.
    EXPECT_EQ(table.count("Hash "), 0u);
    // Comparing addresses shows that both spellings reach the same Option, not two entries with
    // equal values.
    EXPECT_EQ(&table["threads"], &table["Threads"]);

    CaseInsensitiveLess less;
    EXPECT_TRUE(less("Hash", "hashfull")); // a proper prefix is smaller
    EXPECT_FALSE(less("hashfull", "HASH"));
    // Names that differ only in case must not be less than each other in either direction; an
    // ordered container treats them as one key for that reason.
    EXPECT_FALSE(less("MCTS", "mcts"));
}

// A misspelled name must not read silently as an empty option: debug builds stop, release
// builds say which name and give a value-less stand-in without adding it to the table.
TEST(OptionTable, UnknownNameFailsLoudly) {
    OptionTable table;
    UCI::init(table);
#ifdef NDEBUG
    testing::internal::CaptureStderr();
    const double v = table["Hahs"];
    // Assigning through an unknown name must not create an entry either, which the count and size
    // checks below confirm.
    table["Hahs"] = std::string("64");
    const std::string text = table["Hahs"];
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(v, 0.0);
    EXPECT_EQ(text, "");
    EXPECT_NE(err.find("no option named Hahs"), std::string::npos) << err;
    EXPECT_EQ(table.count("Hahs"), 0u);
    EXPECT_EQ(table.size(), 43u);
#else
    // The statement runs in a child process, so its abort does not end the test run; the message
    // is matched against the child's stderr.
    EXPECT_DEATH((void)double(table["Hahs"]), "no option named Hahs");
#endif
}

TEST(OptionValues, ReadBackAsNumbersAndText) {
    OptionTable table;
    UCI::init(table);
    EXPECT_EQ(int(table["Hash"]), 16);
    // A spin default reads back as text with six decimals, whereas an assigned value keeps the
    // text it was given, as the assignment cases below show.
    EXPECT_EQ(std::string(table["Hash"]), "16.000000");
    EXPECT_EQ(double(table["Use NNUE"]), 1.0);
    EXPECT_EQ(double(table["Ponder"]), 0.0);
    // Text that is no number reads as zero instead of failing.
    EXPECT_EQ(double(table["EvalFile"]), 0.0);
    EXPECT_EQ(std::string(table["SyzygyPath"]), "<empty>");
    EXPECT_TRUE(table["MCTS"] == "off");
    // The comparison ignores case but needs the whole value: "off" matches Off, the prefix "Of"
    // does not.
    EXPECT_FALSE(table["MCTS"] == "Of");

    table["Hash"] = std::string("64");
    EXPECT_EQ(int(table["Hash"]), 64);
    table["Ponder"] = std::string("true");
    EXPECT_TRUE(bool(table["Ponder"]));
}

// The handler is a plain function with no object of its own, so what it observes has to go into
// globals.
int handlerCalls = 0;
std::string handlerSaw;

void count_call(const Option& o) {
    ++handlerCalls;
    // Reading the option inside the handler shows which value is already stored when the handler
    // runs.
    handlerSaw = std::string(o);
}

class OptionAssignment : public ::testing::Test {
protected:
    // Besides running before each test of the fixture, this is called again for every row of the
    // assignment cases. Adding a name a second time must therefore put its default back.
    void SetUp() override {
        handlerCalls = 0;
        handlerSaw.clear();
        table.add("Spin") << Option(16, 1, 33554432, count_call);
        table.add("Signed") << Option(0, -50, 50, count_call);
        table.add("Check") << Option(false, count_call);
        table.add("Combo") << Option("Off var Off var Standard var Self", "Off", count_call);
        table.add("Text") << Option("<empty>", count_call);
        table.add("Button") << Option(count_call);
    }
    OptionTable table;
};

struct AssignCase {
    // Some rows spell the name in another case, so the lookup is tested along with the assignment.
    const char* name;
    const char* value;
    bool accepted;
    const char* stored; // the current value afterwards
};

TEST_F(OptionAssignment, AcceptsOrRejectsByType) {
    // Rejected rows keep the default, such as 16.000000 for Spin. Accepted numbers keep their
    // text, so "+7" stays "+7", while a combo stores the spelling from its list: "SELF" becomes
    // "Self". The word "var" only separates combo values and is no value itself. For 33554433,
    // floats near 2^25 are 4 apart, so it would round to 33554432 and pass a range check made in
    // float.
    const AssignCase cases[] = {
        {"Spin", "64", true, "64"},
        {"spin", "33554432", true, "33554432"},
        {"Spin", "1", true, "1"},
        {"Spin", "0", false, "16.000000"},
        {"Spin", "40000000", false, "16.000000"},
        {"Spin", "33554433", false, "16.000000"}, // rounds to the maximum as a float
        {"Spin", "99999999999999999999999", false, "16.000000"},
        {"Spin", "64abc", false, "16.000000"},
        {"Spin", "abc", false, "16.000000"},
        {"Spin", "64.5", false, "16.000000"},
        {"Spin", "", false, "16.000000"},
        {"Spin", "-", false, "16.000000"},
        {"Signed", "-50", true, "-50"},
        {"Signed", "+7", true, "+7"},
        {"Signed", "-51", false, "0.000000"},
        {"Check", "true", true, "true"},
        {"CHECK", "false", true, "false"},
        {"Check", "TRUE", false, "false"},
        {"Check", "1", false, "false"},
        {"Check", "", false, "false"},
        {"Combo", "Standard", true, "Standard"},
        {"Combo", "standard", true, "Standard"},
        {"Combo", "SELF", true, "Self"},
        {"Combo", "var", false, "Off"},
        {"Combo", "VAR", false, "Off"},
        {"Combo", "Multi", false, "Off"},
        {"Combo", "", false, "Off"},
        {"Text", "", true, ""},
        {"Text", "/tmp/some dir/file", true, "/tmp/some dir/file"},
        {"Button", "", true, ""},
        {"Button", "anything", true, ""},
    };
    for (const AssignCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = \"" + c.value + "\"");
        // Restores the defaults and clears the counter, so no row depends on the one before it.
        SetUp();
        table[c.name] = std::string(c.value);
        EXPECT_EQ(handlerCalls, c.accepted ? 1 : 0);
        EXPECT_EQ(std::string(table[c.name]), c.stored);
        if (c.accepted) {
            // The handler must see the new value, so the assignment has to store it before making
            // the call.
            EXPECT_EQ(handlerSaw, c.stored);
        }
    }
}

TEST_F(OptionAssignment, HandlerRunsOnEveryAcceptedAssignmentEvenWithoutChange) {
    table["Check"] = std::string("false");
    table["Check"] = std::string("false");
    // Off is already the current value, and the lower-case spelling must still count as an
    // accepted assignment.
    table["Combo"] = std::string("off");
    EXPECT_EQ(handlerCalls, 3);
    EXPECT_EQ(std::string(table["Combo"]), "Off");
}

TEST(OptionDefaults, CreationRunsNoHandler) {
    // This test does not use the fixture, so calls counted by earlier tests would otherwise
    // remain.
    handlerCalls = 0;
    OptionTable table;
    table.add("Spin") << Option(5, 0, 10, count_call);
    table.add("Button") << Option(count_call);
    EXPECT_EQ(handlerCalls, 0);
    EXPECT_EQ(std::string(table["Spin"]), "5.000000");
}

TEST(SearchSettings, DefaultsAreTheOptionsDefaults) {
    OptionTable table;
    UCI::init(table);
    // The defaults exist twice, in the option table and in the settings type; this fails when only
    // one of them is changed.
    EXPECT_TRUE(UCI::search_settings(table) == Search::SettingsType{});
}

TEST(SearchSettings, EachFieldFollowsItsOption) {
    using Settings = Search::SettingsType;
    struct Case {
        const char* name;
        Option option; // in place of the engine's, without its handler
        // The lambdas capture nothing, so they convert to plain function pointers.
        void (*expect)(Settings&);
    };
    // Each value differs from the option's default, since a field that ignored its option would
    // otherwise pass. Multi MinVisits uses 0 because its default is 5. MCTS has two rows to cover
    // both values other than Off, one of them in lower case.
    const Case cases[] = {
        {"MultiPV", Option(4, 1, 500), [](Settings& s) { s.multiPV = 4; }},
        {"UCI_ShowWDL", Option(true), [](Settings& s) { s.showWDL = true; }},
        {"Move Overhead", Option(250, 0, 5000), [](Settings& s) { s.moveOverhead = 250; }},
        {"Slow Mover", Option(40, 10, 1000), [](Settings& s) { s.slowMover = 40; }},
        {"Ponder", Option(true), [](Settings& s) { s.ponder = true; }},
        {"UCI_LimitStrength", Option(true), [](Settings& s) { s.strength.uciLimitStrength = true; }},
        {"UCI_Elo", Option(1500, 1350, 2850), [](Settings& s) { s.strength.uciEloOption = 1500; }},
        {"LimitStrength_CB", Option(true), [](Settings& s) { s.strength.limitStrengthCB = true; }},
        {"ELO_CB", Option(2000, 1350, 2850), [](Settings& s) { s.strength.eloCB = 2000; }},
        {"Handicapped Depth", Option(true), [](Settings& s) { s.strength.handicappedDepth = true; }},
        {"Opening variety", Option(12, 0, 40), [](Settings& s) { s.openingVariety = 12; }},
        {"Kiruv", Option(true), [](Settings& s) { s.kiruv = true; }},
        {"Solvendra", Option(true), [](Settings& s) { s.solvendra = true; }},
        {"Murelast", Option(true), [](Settings& s) { s.murelast = true; }},
        {"SyzygyProbeLimit", Option(5, 0, 7), [](Settings& s) { s.syzygyProbeLimit = 5; }},
        {"SyzygyProbeDepth", Option(9, 1, 100), [](Settings& s) { s.syzygyProbeDepth = 9; }},
        {"MCTS", Option("Off var Off var Single var Multi", "single"),
         [](Settings& s) { s.mcts = Search::MCTS_SINGLE; }},
        {"MCTS", Option("Off var Off var Single var Multi", "Multi"),
         [](Settings& s) { s.mcts = Search::MCTS_MULTI; }},
        {"Multi Strategy", Option(70, 0, 100), [](Settings& s) { s.multiStrategy = 70; }},
        {"Multi MinVisits", Option(0, 0, 1000), [](Settings& s) { s.multiMinVisits = 0; }},
        {"Live Book", Option(true), [](Settings& s) { s.liveBook = true; }},
        {"Live Book Diversity", Option(true), [](Settings& s) { s.liveBookDiversity = true; }},
        {"Live Book Contribute", Option(true), [](Settings& s) { s.liveBookContribute = true; }},
    };
    for (const Case& c : cases) {
        // A fresh table for each row keeps the change to one option.
        OptionTable table;
        UCI::init(table);
        // Adding under an existing name replaces the engine's option, and creation runs no
        // handler, so the value arrives without side effects.
        table.add(c.name) << c.option;
        Settings expected;
        c.expect(expected);
        // Whole settings are compared, so the row also fails if the option alters a field other
        // than its own.
        EXPECT_TRUE(UCI::search_settings(table) == expected) << c.name;
    }
}

} // namespace
