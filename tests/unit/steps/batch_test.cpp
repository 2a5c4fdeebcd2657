/*
 * Checks how EMLOT turns a list file into the chain of files to send. A list holds the names, one
 * separator line, then a directory for each name in the same order, so its count of usable lines
 * must be odd. The first call, with nbfic at 255, reads the list and sets both counters; the next
 * takes the head of the chain into fichier.
 */
#include "steps_fixture.h"

namespace stepstest {
namespace {

class Batch : public TempDirTest {
protected:
    // Runs EMLOT over a list file as state 128 does; returns the names of
    // the chain in order, or the failing result.
    uint8_t read_list(Channel& ch, const std::string& list) {
        write_file("LIST.TXT", list);
        protocol::filetext(ch.v.ficlot, "LIST.TXT");
        ch.v.nbfic = 255;
        ch.v.nufic = 1;
        return engine::EMLOT(ch.c());
    }

    std::vector<std::string> chain(const Channel& ch) {
        std::vector<std::string> names;
        for (auto* n = ch.v.Ptelfic; n != nullptr; n = n->p) names.push_back(n->telNam);
        return names;
    }
};

TEST_F(Batch, NamesArePairedWithTheirDirectories) {
    fs::create_directories("OUT");
    fs::create_directories("DATA");
    write_file("OUT/A.TXT", "a");
    write_file("DATA/B.DAT", "b");
    Channel ch;
    ASSERT_EQ(read_list(ch, "a.txt\r\n  b.dat   old version\r\n-\r\n\tcomment line\r\nout\r\nDATA\\\r\n\x1A"), 1);
    EXPECT_EQ(chain(ch), (std::vector<std::string>{"OUT\\A.TXT", "DATA\\B.DAT"}));
    EXPECT_EQ(ch.v.nbfic, 2);
    EXPECT_EQ(ch.v.nufic, 2);
    EXPECT_EQ(engine::EMLOT(ch.c()), 2);
    EXPECT_EQ(ch.v.fichier.name, "OUT\\A.TXT");
    EXPECT_EQ(chain(ch), (std::vector<std::string>{"DATA\\B.DAT"}));
}

TEST_F(Batch, ThreeLinesNameOneFile) {
    fs::create_directories("IN");
    write_file("IN/X.TXT", "x");
    Channel ch;
    ASSERT_EQ(read_list(ch, "X.TXT\n*\nIN"), 1);  // no line end after the last line
    EXPECT_EQ(chain(ch), (std::vector<std::string>{"IN\\X.TXT"}));
}

TEST_F(Batch, MissingAndEmptyFilesAreLeftOut) {
    write_file("ONE", "1");
    write_file("THREE", "3");
    write_file("EMPTY", "");
    Channel ch;
    ASSERT_EQ(read_list(ch, "one\ntwo\nthree\nempty\n-\n.\n.\n.\n.\n"), 1);
    EXPECT_EQ(chain(ch), (std::vector<std::string>{".\\ONE", ".\\THREE"}));
    // Four names were listed, but the counter holds only the two that were kept.
    EXPECT_EQ(ch.v.nufic, 2);
}

TEST_F(Batch, ElevenFilesKeepTheirOrder) {
    std::string names, dirs;
    std::vector<std::string> expected;
    // Eleven names make 2 * 11 + 1 = 23 lines. F10 would sort before F2, so a chain in
    // alphabetical order fails.
    for (int i = 0; i < 11; ++i) {
        const std::string n = "F" + std::to_string(i) + ".BIN";
        write_file(n, n);
        names += n + "\r\n";
        dirs += ".\r\n";
        expected.push_back(".\\" + n);
    }
    Channel ch;
    ASSERT_EQ(read_list(ch, names + "-\r\n" + dirs), 1);
    EXPECT_EQ(chain(ch), expected);
    EXPECT_EQ(ch.v.nbfic, 11);
}

TEST_F(Batch, UnusableListsAreRefused) {
    write_file("A", "a");
    std::string lines25;
    // 25 is odd, so this list is refused for its length and not for its parity.
    for (int i = 0; i < 25; ++i) lines25 += "A\n";
    const std::pair<std::string, std::string> cases[] = {
        {"even count", "A\n-\n.\n.\n"},
        {"one line", "A\n"},
        {"no line", "\n   \n\tcomment\n"},
        {"25 lines", lines25},
        {"no file exists", "NOPE\n-\n.\n"},
    };
    for (const auto& [what, list] : cases) {
        SCOPED_TRACE(what);
        Channel ch;
        EXPECT_EQ(read_list(ch, list), 0);
        EXPECT_EQ(ch.v.Ptelfic, nullptr);
    }
    Channel ch;
    protocol::filetext(ch.v.ficlot, "NO_LIST.TXT");
    ch.v.nbfic = 255;
    EXPECT_EQ(engine::EMLOT(ch.c()), 0);
}

// A line of spaces then a tab counts as an empty name; a long directory
// still ends the path within 80 characters.
TEST_F(Batch, OddLinesCountAsTheListSays) {
    const std::string long_dir(85, 'D');
    write_file("A", "a");
    Channel ch;
    // Were the line with the tab skipped, four lines would remain and the even count would be
    // refused. Result 1 shows that it took a place, paired with the long directory.
    EXPECT_EQ(read_list(ch, "A\n  \tx\n-\n.\n" + long_dir + "\n"), 1);
    EXPECT_EQ(chain(ch), (std::vector<std::string>{".\\A"}));
}

}  // namespace
}  // namespace stepstest
