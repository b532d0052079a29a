/*
 * Exercises the learning store LD from outside: the tests write experience files into a temporary
 * folder, let the store load them, then compare what it answers, saves and prints with records
 * built by hand. The fixture resets LD and the engine options before each test, because both are
 * shared by the whole program and would otherwise carry over. Switching the store from off to a
 * mode is what loads the folder, so files and options that should affect loading must be in place
 * before start() is called. Saved files are read back as ExperienceRecord lists, sorted where the
 * order of records is not part of the rule under test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "attack_tables.h"
#include "experience_file.h"
#include "learn.h"
#include "misc.h"
#include "startup.h"
#include "temp_folder.h"
#include "ucioption.h"

using namespace Velkor;
using QuorvexTest::ExperienceRecord;

namespace {

// The key shared by the hand-written records, so that their moves compete for the first place of
// one position.
constexpr Key K = 0x5EEDC0FFEE123457ULL;
// Distinct moves that fit in 16 bits. They must differ, because records with the same move replace
// each other while records with different moves stand side by side.
constexpr int A = 0x0C1C, B = 0x0D1C, C = 0x0E25;

// Standard error as the store writes it, for the duration of the object.
class StderrCapture {
public:
    // rdbuf(new) installs the new buffer and returns the previous one, so a single call both
    // redirects the stream and saves what the destructor needs.
    StderrCapture() : old(std::cerr.rdbuf(captured.rdbuf())) {}
    // The destructor body runs before the members are destroyed, so std::cerr has left the
    // captured buffer by the time that buffer goes away.
    ~StderrCapture() { std::cerr.rdbuf(old); }
    std::string text() const { return captured.str(); }

private:
    // Must stay declared before old: members are initialised in declaration order, and the
    // initialiser of old already uses this stream's buffer.
    std::ostringstream captured;
    std::streambuf* old;
};

// The store's entries do not carry their key, so the caller supplies the one it probed with.
ExperienceRecord as_record(Key key, const LearningMove& lm) {
    return {key, lm.depth, lm.score, int(lm.move), lm.quality};
}

// Takes a copy, so the caller's order survives. Comparing two sorted lists ignores order but still
// notices a missing or duplicated record.
std::vector<ExperienceRecord> sorted(std::vector<ExperienceRecord> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Every record is in the store with exactly its fields.
void expect_in_store(const std::vector<ExperienceRecord>& records) {
    for (const ExperienceRecord& r : records) {
        const LearningMove* lm = LD.probe_move(r.key, Move(r.move));
        // A failed ASSERT returns from this helper only; the calling test carries on with its next
        // statement.
        ASSERT_NE(lm, nullptr) << std::hex << r.key << " " << r.move;
        EXPECT_EQ(as_record(r.key, *lm), r);
    }
}

// Gives one record for each k in [from, to), so (1, 60) yields 59. The multiplier is odd, so
// different k give different keys modulo 2^64, and disjoint ranges never share a key. Scores run
// from -150 to 149; k = 1 gives -149.
std::vector<ExperienceRecord> records_for_keys(Key from, Key to, int depth = 6) {
    std::vector<ExperienceRecord> v;
    for (Key k = from; k < to; ++k)
        v.push_back({k * 0x9E3779B97F4A7C15ULL, depth, int(k % 300) - 150, A, 100});
    return v;
}

// Each test gets an empty folder that stands in for the executable's folder.
class Learning : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Startup::init_engine(); }

    // The store is switched off first and the folder is set while it is off, so the first load a
    // test triggers reads that test's own folder.
    void SetUp() override {
        LD.set_learning_mode("Off");
        LD.set_read_only(false);
        LD.set_paused(false);
        Options["Read only learning"] = "false";
        Options["Concurrent Experience"] = "false";
        Utility::myFolder = dir.path();
    }

    // Runs before the fixture's members are destroyed, so the store is off and no longer pointed
    // at the folder when dir goes away.
    void TearDown() override {
        LD.set_learning_mode("Off");
        LD.set_read_only(false);
        Utility::myFolder.clear();
    }

    // Switches the store on in the given mode, which loads whatever the folder holds.
    static void start(const char* mode) {
        // Going through Off makes the next call a change of mode even when the same mode was
        // active. Tests that save and then call start("Standard") again rely on this to get a
        // reload from disk.
        LD.set_learning_mode("Off");
        LD.set_learning_mode(mode);
    }

    // GoogleTest builds a new fixture object for each test, so this folder is new each time too.
    QuorvexTest::TempFolder dir{"quorvex_learn"};
};

TEST_F(Learning, RecordLayoutIsLittleEndianKeyThenFourFields) {
    start("Standard");
    // The key's bytes all differ, so a wrong byte order shows up. The negative score checks the
    // sign: -35 is 0xFFFFFFDD, stored as DD FF FF FF.
    LD.add_new_learning(0x0123456789ABCDEFULL, LearningMove{7, -35, Move(0x1234), 100});
    ASSERT_TRUE(LD.persist());

    // The length is passed explicitly because the record contains zero bytes; without it the
    // string would end after the depth's first byte. The 24 bytes are 8 for the key and 4 for each
    // of the four fields.
    const std::string expected("\xEF\xCD\xAB\x89\x67\x45\x23\x01"
                               "\x07\x00\x00\x00"
                               "\xDD\xFF\xFF\xFF"
                               "\x34\x12\x00\x00"
                               "\x64\x00\x00\x00",
                               24);
    EXPECT_EQ(QuorvexTest::read_bytes(dir.file("experience.bin")), expected);
    EXPECT_FALSE(LD.has_unsaved_changes());
    // No temporary file may remain next to the saved one.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"experience.bin"});
}

// One row of the merge table: the records are loaded in the given order, which matters because
// some ties are decided by which record came later.
struct MergeCase {
    const char* name;
    const char* mode;
    std::vector<ExperienceRecord> file; // all for key K, in file order
    // Entries left for K after the merge. With 0 the row expects no entry at all, and the field
    // first is not looked at.
    int count;
    ExperienceRecord first;
};

TEST_F(Learning, MergeRulesDecideEntriesAndFirstEntry) {
    // A row can be traced record by record. In "an updated entry that becomes best", A at depth 5
    // is first, B at depth 6 passes it, then A at depth 9 replaces the old A and returns to the
    // front. That leaves two entries, not three.
    const MergeCase cases[] = {
        {"deeper entry comes first", "Standard", {{K, 5, 10, A}, {K, 8, -20, B}}, 2, {K, 8, -20, B}},
        {"deeper first entry stays first", "Standard", {{K, 8, 10, A}, {K, 5, 90, B}}, 2, {K, 8, 10, A}},
        {"equal depth: higher score first", "Standard", {{K, 5, 10, A}, {K, 5, 30, B}}, 2, {K, 5, 30, B}},
        {"equal depth: lower score stays behind",
         "Standard",
         {{K, 5, 30, A}, {K, 5, 10, B}},
         2,
         {K, 5, 30, A}},
        {"equal depth and score: later record first",
         "Standard",
         {{K, 5, 10, A}, {K, 5, 10, B}},
         2,
         {K, 5, 10, B}},
        {"same move, same depth and score: no change",
         "Standard",
         {{K, 5, 10, A, 100}, {K, 5, 10, A, 7}},
         1,
         {K, 5, 10, A, 100}},
        {"same move, higher score at equal depth replaces",
         "Standard",
         {{K, 5, 10, A, 100}, {K, 5, 20, A, 7}},
         1,
         {K, 5, 20, A, 7}},
        {"same move, deeper replaces", "Standard", {{K, 5, 10, A}, {K, 9, -50, A}}, 1, {K, 9, -50, A}},
        {"same move, shallower is ignored", "Standard", {{K, 9, 10, A}, {K, 5, 90, A}}, 1, {K, 9, 10, A}},
        {"an updated entry that becomes best moves to the front",
         "Standard",
         {{K, 5, 10, A}, {K, 6, 0, B}, {K, 9, 0, A}},
         2,
         {K, 9, 0, A}},
        {"self: higher score first even at lower depth",
         "Self",
         {{K, 20, 10, A}, {K, 3, 50, B}},
         2,
         {K, 3, 50, B}},
        {"self: deeper lower score stays behind", "Self", {{K, 3, 50, A}, {K, 20, 10, B}}, 2, {K, 3, 50, A}},
        {"self: equal score keeps the first", "Self", {{K, 3, 50, A}, {K, 20, 50, B}}, 2, {K, 3, 50, A}},
        // "No score" (a move that was only played) ranks below every score.
        {"self: a searched entry goes before one without a score",
         "Self",
         {{K, 0, VALUE_NONE, A}, {K, 10, 50, B}},
         2,
         {K, 10, 50, B}},
        {"self: a searched entry stays before one without a score",
         "Self",
         {{K, 10, -50, A}, {K, 0, VALUE_NONE, B}},
         2,
         {K, 10, -50, A}},
        {"equal depth: any score goes before no score",
         "Standard",
         {{K, 5, VALUE_NONE, A}, {K, 5, -900, B}},
         2,
         {K, 5, -900, B}},
        {"same move, equal depth: no score does not replace a score",
         "Standard",
         {{K, 5, -900, A}, {K, 5, VALUE_NONE, A}},
         1,
         {K, 5, -900, A}},
        {"mate scores and no score are kept",
         "Standard",
         {{K, 0, VALUE_NONE, A}, {K, 1, VALUE_MATE - 1, B}, {K, 1, -VALUE_MATE + 1, C}},
         3,
         {K, 1, VALUE_MATE - 1, B}},
        {"scores the engine never writes are skipped",
         "Standard",
         {{K, 5, VALUE_MATE, A},
          {K, 5, -VALUE_MATE, B},
          {K, 5, VALUE_INFINITE, C},
          {K, 5, -VALUE_INFINITE, C}},
         0,
         {}},
        {"score above no score is skipped", "Standard", {{K, 5, VALUE_NONE + 1, A}}, 0, {}},
        {"negative depth is skipped", "Standard", {{K, -1, 10, A}}, 0, {}},
        {"move with high bits is skipped", "Standard", {{K, 5, 10, 0x10000 | A}}, 0, {}},
        {"a skipped record takes no part in the merge",
         "Standard",
         {{K, 5, 10, A}, {K, 9, 99999, B}, {K, 5, 10, C}},
         2,
         {K, 5, 10, C}},
    };

    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the file of the previous row, and has to happen before start(), which reads it.
        QuorvexTest::write_experience(dir.file("experience.bin"), c.file);
        start(c.mode);

        const LearningMove* first = nullptr;
        ASSERT_EQ(LD.probe(K, first), c.count);
        // When every record was skipped, probe must leave the pointer null, and looking up the
        // first record's move directly must find nothing either.
        if (!c.count) {
            EXPECT_EQ(first, nullptr);
            EXPECT_EQ(LD.probe_move(K, Move(c.file[0].move)), nullptr);
            continue;
        }
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(as_record(K, *first), c.first);
        // Compares pointers, not values: the entry found by move must be the very one that probe
        // hands out as first.
        EXPECT_EQ(LD.probe_move(K, Move(c.first.move)), first);
    }
}

TEST_F(Learning, ManyEntriesSurviveSaveAndReloadWithTheirFirstEntries) {
    start("Standard");
    // The fixed seed makes every run build the same store, so a failure can be repeated.
    PRNG rng(20260415);
    std::set<Key> keys;
    std::size_t entries = 0;
    for (int i = 0; i < 4000; ++i) {
        // Some keys share their low bits, and some moves come back with other values.
        const Key key = i % 10 == 0 ? Key(i) << 40 : rng.rand<Key>();
        const int moves = 1 + int(rng.rand<unsigned>() % 4);
        for (int m = 0; m < moves; ++m) {
            // Depths 0 to 7, scores -20 to 20 and moves 1 to 6 are narrow on purpose of the test:
            // with up to four additions per key, repeated moves and equal depths do occur. Braced
            // initialisers are evaluated left to right, so the random draws keep a fixed order.
            const LearningMove lm{int(rng.rand<unsigned>() % 8), int(rng.rand<unsigned>() % 41) - 20,
                                  Move(1 + int(rng.rand<unsigned>() % 6)), 100};
            LD.add_new_learning(key, lm);
            keys.insert(key);
        }
    }

    // What the store holds before saving, key by key, first entry first.
    std::map<Key, std::vector<ExperienceRecord>> before;
    for (const Key key : keys) {
        const LearningMove* first = nullptr;
        const int count = LD.probe(key, first);
        ASSERT_GT(count, 0);
        before[key].push_back(as_record(key, *first));
        // Moves 1 to 6 are all that the loop above can create, so this finds every entry of the
        // key. The first entry is already in the list and is skipped by its address.
        for (int m = 1; m <= 6; ++m)
            if (const LearningMove* lm = LD.probe_move(key, Move(m)); lm && lm != first)
                before[key].push_back(as_record(key, *lm));
        ASSERT_EQ(int(before[key].size()), count);
        entries += std::size_t(count);
    }
    // size() counts keys, not entries, which is why the entries are added up separately.
    EXPECT_EQ(LD.size(), keys.size());
    ASSERT_TRUE(LD.persist());

    // The file holds every entry once, each key's records together with its first entry first.
    const auto records = QuorvexTest::read_experience(dir.file("experience.bin"));
    ASSERT_EQ(records.size(), entries);
    std::set<Key> seen;
    // The loop header does not advance i; the inner loop does, by consuming all neighbouring
    // records of one key. A key that turns up again later fails the insert, which shows that its
    // records were split.
    for (std::size_t i = 0; i < records.size();) {
        const Key key = records[i].key;
        ASSERT_TRUE(seen.insert(key).second) << "records of one key are not together";
        std::vector<ExperienceRecord> group;
        for (; i < records.size() && records[i].key == key; ++i) group.push_back(records[i]);
        // Only the first record has a fixed place within its group, so the rest is compared
        // sorted.
        ASSERT_EQ(group.front(), before[key].front());
        EXPECT_EQ(sorted(group), sorted(before[key]));
    }

    // Reloaded, every entry is back, and no entry of a key beats its first one (a tie may put
    // either of the tied entries first).
    start("Standard");
    EXPECT_FALSE(LD.has_unsaved_changes());
    for (const auto& [key, expected] : before) {
        const LearningMove* first = nullptr;
        ASSERT_EQ(LD.probe(key, first), int(expected.size()));
        expect_in_store(expected);
        for (const ExperienceRecord& r : expected)
            EXPECT_FALSE(r.depth > first->depth || (r.depth == first->depth && r.score > first->score));
    }
}

TEST_F(Learning, LeftoverTemporaryFileIsMergedUpToItsLastWholeRecordWithoutAMessage) {
    const auto saved = records_for_keys(1, 60);
    const auto cutShort = records_for_keys(100, 160);
    QuorvexTest::write_experience(dir.file("experience.bin"), saved);
    // The ten extra bytes are less than one 24-byte record, as if a write had stopped midway. The
    // 60 whole records before them must still be loaded.
    QuorvexTest::write_bytes(dir.file("experience_new.bin"), QuorvexTest::encode(cutShort) + "0123456789");

    StderrCapture err;
    start("Standard");

    EXPECT_EQ(err.text(), "");
    expect_in_store(saved);
    expect_in_store(cutShort);
    // Loading already merged the leftover into the main file and removed it; no persist() call is
    // needed here.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"experience.bin"});
    auto all = saved;
    all.insert(all.end(), cutShort.begin(), cutShort.end());
    EXPECT_EQ(sorted(QuorvexTest::read_experience(dir.file("experience.bin"))), sorted(all));
    EXPECT_FALSE(LD.has_unsaved_changes());
}

TEST_F(Learning, SideFilesAreMergedUpToTheFirstMissingNumber) {
    const auto main = records_for_keys(1, 20), side0 = records_for_keys(20, 40),
               side2 = records_for_keys(40, 60);
    QuorvexTest::write_experience(dir.file("experience.bin"), main);
    QuorvexTest::write_experience(dir.file("experience0.bin"), side0);
    QuorvexTest::write_experience(dir.file("experience2.bin"), side2);

    start("Standard");

    expect_in_store(main);
    expect_in_store(side0);
    // Number 1 does not exist, so the scan ends there: the records of number 2 stay out of the
    // store and its file stays on disk.
    EXPECT_EQ(LD.probe_move(side2[0].key, Move(side2[0].move)), nullptr);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"experience.bin", "experience2.bin"}));
    auto merged = main;
    merged.insert(merged.end(), side0.begin(), side0.end());
    EXPECT_EQ(sorted(QuorvexTest::read_experience(dir.file("experience.bin"))), sorted(merged));
}

TEST_F(Learning, MainFileWithATornTailKeepsItsWholeRecordsAndSaysSo) {
    // Keys 1 to 1000 give 1000 records of 24 bytes; the extra "x" makes the file 24001 bytes, the
    // size quoted in the message.
    const auto main = records_for_keys(1, 1001);
    QuorvexTest::write_bytes(dir.file("experience.bin"), QuorvexTest::encode(main) + "x");

    StderrCapture err;
    testing::internal::CaptureStdout();
    start("Standard");
    const std::string out = testing::internal::GetCapturedStdout();

    const std::string said = "info string The file <" + dir.file("experience.bin") +
                             "> with size <24001> is not a valid experience file\n"
                             "info string Its 1000 whole records are kept; the 1 bytes after them are "
                             "dropped at the next save\n";
    // The same text is expected on standard error and on standard output, so both are captured
    // around the load.
    EXPECT_EQ(err.text(), said);
    EXPECT_EQ(out, said);
    expect_in_store(main);
    EXPECT_EQ(QuorvexTest::read_bytes(dir.file("experience.bin")).size(), 24001u) << "untouched until a save";

    LD.add_new_learning(K, LearningMove{9, 40, Move(A), 100});
    ASSERT_TRUE(LD.persist());
    auto saved = main;
    saved.push_back({K, 9, 40, A});
    EXPECT_EQ(sorted(QuorvexTest::read_experience(dir.file("experience.bin"))), sorted(saved));
}

TEST_F(Learning, UnreadableMainFileOrLeftoverIsRenamedAsideAtOnce) {
    // A FIFO would block a reader for good; a directory cannot be read. Neither is waited for,
    // and the next save replaces neither.
    for (const char* name : {"experience.bin", "experience_new.bin"})
        for (const bool fifo : {true, false}) {
            SCOPED_TRACE(std::string(name) + (fifo ? " as a FIFO" : " as a directory"));
            // Clears the name so that the FIFO or directory can be created; remove_all does not
            // mind if nothing is there.
            std::filesystem::remove_all(dir.file(name));
            if (fifo)
                ASSERT_EQ(mkfifo(dir.file(name).c_str(), 0600), 0);
            else
                ASSERT_TRUE(std::filesystem::create_directory(dir.file(name)));

            StderrCapture err;
            testing::internal::CaptureStdout();
            start("Standard");
            const std::string out = testing::internal::GetCapturedStdout();

            const auto names = dir.names();
            // Exactly one name means that the object was renamed and that loading alone did not
            // write a new "experience.bin".
            ASSERT_EQ(names.size(), 1u);
            const std::regex aside(std::string(name) + "\\.unreadable-[0-9]+");
            EXPECT_TRUE(std::regex_match(names[0], aside)) << names[0];
            // The object must keep its type, which shows that it was moved and not replaced by a
            // regular file.
            EXPECT_EQ(fifo, std::filesystem::is_fifo(dir.file(names[0])));
            const std::string said = "info string Could not read experience file <" + dir.file(name) +
                                     "> (not a regular file); it is kept as <" + dir.file(names[0]) + ">\n";
            EXPECT_EQ(out, said);
            EXPECT_EQ(err.text(), said);

            LD.add_new_learning(K, LearningMove{9, 40, Move(A), 100});
            ASSERT_TRUE(LD.persist());
            EXPECT_TRUE(dir.has(names[0]));
            std::filesystem::remove_all(dir.file(names[0]));
            // Removes the file saved in this round, since the next round again expects a single
            // name in the folder.
            std::filesystem::remove(dir.file("experience.bin"));
        }
}

TEST_F(Learning, InvalidSideFileEndsTheScanAndStaysOnDisk) {
    const auto side0 = records_for_keys(1, 10), side2 = records_for_keys(10, 20);
    QuorvexTest::write_experience(dir.file("experience0.bin"), side0);
    // 49 bytes are two whole records and one byte more. Unlike the main file with a torn tail, a
    // numbered side file like this gets no message about kept records.
    QuorvexTest::write_bytes(dir.file("experience1.bin"), std::string(49, '\0'));
    QuorvexTest::write_experience(dir.file("experience2.bin"), side2);

    StderrCapture err;
    start("Standard");

    EXPECT_EQ(err.text(), "info string The file <" + dir.file("experience1.bin") +
                              "> with size <49> is not a valid experience file\n");
    expect_in_store(side0);
    EXPECT_EQ(LD.probe_move(side2[0].key, Move(side2[0].move)), nullptr);
    EXPECT_EQ(dir.names(),
              (std::vector<std::string>{"experience.bin", "experience1.bin", "experience2.bin"}));
}

TEST_F(Learning, ReadOnlyWritesNothingAndKeepsSideFiles) {
    const auto side0 = records_for_keys(1, 10);
    QuorvexTest::write_experience(dir.file("experience0.bin"), side0);
    // Set after SetUp, which resets it, and before start(), so that the load itself already runs
    // read-only and leaves the side file in place.
    Options["Read only learning"] = "true";
    ASSERT_TRUE(LD.is_read_only());

    start("Standard");
    expect_in_store(side0);
    LD.add_new_learning(K, LearningMove{9, 40, Move(A), 100});
    EXPECT_FALSE(LD.persist());

    EXPECT_EQ(dir.names(), std::vector<std::string>{"experience0.bin"});
    // The refused save must not clear the flag, because the new entry exists only in memory.
    EXPECT_TRUE(LD.has_unsaved_changes());
}

TEST_F(Learning, ConcurrentModeWritesItsOwnFileAndMergesIntoTheMainOne) {
    const auto side0 = records_for_keys(1, 10);
    QuorvexTest::write_experience(dir.file("experience0.bin"), side0);
    Options["Concurrent Experience"] = "true";

    // The start-up merge still goes into "experience.bin", which later start-ups read.
    start("Standard");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"experience.bin"});
    EXPECT_EQ(sorted(QuorvexTest::read_experience(dir.file("experience.bin"))), sorted(side0));

    LD.add_new_learning(K, LearningMove{9, 40, Move(A), 100});
    ASSERT_TRUE(LD.persist());
    const auto names = dir.names();
    ASSERT_EQ(names.size(), 2u);
    // Picks the file that is not the main one, whatever order the two names come in.
    const std::string own = names[0] == "experience.bin" ? names[1] : names[0];
    EXPECT_TRUE(std::regex_match(own, std::regex("experience-[1-9a-f][0-9a-f]*\\.bin"))) << own;

    // The same move at depth 12 replaces the one at depth 9, so the process's own file ends with
    // the nine side records plus one. The second save must reuse the same file name.
    LD.add_new_learning(K, LearningMove{12, 45, Move(A), 100});
    ASSERT_TRUE(LD.persist());
    EXPECT_EQ(dir.names(), names);
    EXPECT_EQ(QuorvexTest::read_experience(dir.file(own)).size(), side0.size() + 1);
    EXPECT_EQ(sorted(QuorvexTest::read_experience(dir.file("experience.bin"))), sorted(side0));
}

TEST_F(Learning, FailedWriteKeepsThePreviousFileAndTheUnsavedEntries) {
    const auto main = records_for_keys(1, 10);
    QuorvexTest::write_experience(dir.file("experience.bin"), main);
    // The store must load before the directory is created: a directory of that name found during
    // loading would be renamed aside and would no longer block the write.
    start("Standard");
    // A directory in the way of the temporary file makes the write fail.
    std::filesystem::create_directory(dir.file("experience_new.bin"));

    LD.add_new_learning(K, LearningMove{9, 40, Move(A), 100});
    StderrCapture err;
    EXPECT_FALSE(LD.persist());

    EXPECT_EQ(err.text(),
              "info string Failed to write experience file <" + dir.file("experience.bin") + ">\n");
    EXPECT_TRUE(LD.has_unsaved_changes());
    // Compared without sorting, since the old file must be left as it was, record order included.
    EXPECT_EQ(QuorvexTest::read_experience(dir.file("experience.bin")), main);
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("experience_new.bin")));
}

TEST_F(Learning, ModeOptionSwitchesAndReloadsButOffKeepsTheActiveMode) {
    const auto main = records_for_keys(1, 10);
    QuorvexTest::write_experience(dir.file("experience.bin"), main);

    // Assigning the option switches the mode and loads the folder at once, and the lower-case
    // spelling is accepted.
    Options["Persisted learning"] = "standard";
    EXPECT_EQ(LD.learning_mode(), LEARNING_STANDARD);
    expect_in_store(main);
    LD.add_new_learning(K, LearningMove{9, 40, Move(A), 100});

    // Through the option, "Off" leaves a running store alone, so the mode and even the unsaved
    // entry are still there.
    Options["Persisted learning"] = "Off";
    EXPECT_EQ(LD.learning_mode(), LEARNING_STANDARD);
    EXPECT_NE(LD.probe_move(K, Move(A)), nullptr);

    // Another mode starts again from disk: the unsaved entry is gone.
    Options["Persisted learning"] = "Self";
    EXPECT_EQ(LD.learning_mode(), LEARNING_SELF);
    EXPECT_EQ(LD.probe_move(K, Move(A)), nullptr);
    expect_in_store(main);
    // SetUp does not reset this option, so the test puts it back itself.
    Options["Persisted learning"] = "Off";
}

TEST_F(Learning, DeferredEntriesWaitUntilAddedOrSaved) {
    start("Standard");
    LD.defer_new_learning(K, LearningMove{0, VALUE_NONE, Move(A), 100});
    const LearningMove* first = nullptr;
    // A deferred entry is invisible to probe until add_deferred() moves it into the store.
    EXPECT_EQ(LD.probe(K, first), 0);
    LD.add_deferred();
    EXPECT_EQ(LD.probe(K, first), 1);

    // The second way in: persist() takes deferred entries along without a call to add_deferred().
    // The different key keeps this entry apart from the first, so the file must hold both.
    LD.defer_new_learning(K + 1, LearningMove{0, VALUE_NONE, Move(B), 100});
    ASSERT_TRUE(LD.persist());
    EXPECT_EQ(sorted(QuorvexTest::read_experience(dir.file("experience.bin"))),
              sorted({{K, 0, VALUE_NONE, A}, {K + 1, 0, VALUE_NONE, B}}));
}

} // namespace
