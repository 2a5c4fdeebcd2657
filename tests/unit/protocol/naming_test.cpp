/*
 * Pins down how DOS-style names are cleaned, split into directory, base and extension, numbered
 * when a name is taken, and looked up on a disk. Most tests build their handle through named,
 * which fills in the name parts and leaves the handle closed. The table tests need no files. The
 * fixture tests map drive C: to a fresh directory, so the same kind of name reaches real host
 * files.
 */
#include "protocol/naming.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/workdir.h"

namespace protocol {
namespace {

namespace dos = platform::dos;
namespace fs = std::filesystem;

FileHandle named(const std::string& s) {
    FileHandle f;
    filenom(f, s);
    return f;
}

TEST(Naming, TrstRemovesSpacesAndUpperCasesAsciiLetters) {
    EXPECT_EQ(trst(" a b.txt "), "AB.TXT");
    EXPECT_EQ(trst(""), "");
    EXPECT_EQ(trst("r\x82sum\x82.doc"), "R\x82SUM\x82.DOC");  // accented letters stay
    EXPECT_EQ(trst("c:\\in\tx"), "C:\\IN\tX");
}

TEST(Naming, FilenomSplitsTheCleanedName) {
    struct Case {
        std::string given, name;
        // extoff is the zero-based index of the dot, dirlen plus baselen: 6 + 1 = 7 for
        // C:\IN\X.DAT. It is 0 both without an extension and for .PROFILE, so extlen has to tell
        // those two apart.
        uint8_t dirlen, baselen, extoff, extlen;
        std::string dir, base, ext, last;
    } cases[] = {
        {"c:\\in\\x.dat", "C:\\IN\\X.DAT", 6, 1, 7, 4, "C:\\IN\\", "X", ".DAT", "X.DAT"},
        {"C:\\MY.DIR\\FILE", "C:\\MY.DIR\\FILE", 10, 4, 0, 0, "C:\\MY.DIR\\", "FILE", "", "FILE"},
        {".profile", ".PROFILE", 0, 0, 0, 8, "", "", ".PROFILE", ".PROFILE"},
        {"ARCH.TAR.GZ", "ARCH.TAR.GZ", 0, 8, 8, 3, "", "ARCH.TAR", ".GZ", "ARCH.TAR.GZ"},
        {"C:\\IN\\", "C:\\IN\\", 6, 0, 0, 0, "C:\\IN\\", "", "", ""},
        {"c:/in/x.dat", "C:/IN/X.DAT", 6, 1, 7, 4, "C:/IN/", "X", ".DAT", "X.DAT"},
        {std::string("AB\0CD.TXT", 9), "AB", 0, 2, 0, 0, "", "AB", "", "AB"},
        {"", "", 0, 0, 0, 0, "", "", "", ""},
    };
    for (const auto& c : cases) {
        const FileHandle f = named(c.given);
        EXPECT_EQ(f.name, c.name);
        EXPECT_EQ(f.dirlen, c.dirlen) << c.name;
        EXPECT_EQ(f.baselen, c.baselen) << c.name;
        EXPECT_EQ(f.extoff, c.extoff) << c.name;
        EXPECT_EQ(f.extlen, c.extlen) << c.name;
        // The selector picks the part: 0 the whole name, 1 the directory, 2 the base, 3 the
        // extension with its dot, 4 base and extension together.
        EXPECT_EQ(eleseul1(f, 0), c.name);
        EXPECT_EQ(eleseul1(f, 1), c.dir) << c.name;
        EXPECT_EQ(eleseul1(f, 2), c.base) << c.name;
        EXPECT_EQ(eleseul1(f, 3), c.ext) << c.name;
        EXPECT_EQ(eleseul1(f, 4), c.last) << c.name;
        EXPECT_FALSE(f.is_open());
    }
}

TEST(Naming, FilenomCutsTo79Characters) {
    // The 107 characters given lose their extension in the cut: 3 for drive and root leave room
    // for 76 letters.
    const FileHandle f = named("C:\\" + std::string(100, 'a') + ".txt");
    EXPECT_EQ(f.name, "C:\\" + std::string(76, 'A'));
    EXPECT_EQ(f.dirlen + f.baselen + f.extlen, 79);
}

// The counter sits at the right end of an eight-character base. A shorter base is filled with
// underscores, a longer one is cut, and a number that grows takes one more place on the left, so
// ABCDEFG9 becomes ABCDEF10. A name without a base comes back unchanged, and 99 is followed by two
// control characters instead of a third digit.
TEST(Naming, NomsuivAdvancesTheCounterOfTheBase) {
    struct Case {
        std::string name, next;
    } cases[] = {
        {"C:\\IN\\FILE.TXT", "C:\\IN\\FILE___1.TXT"},
        {"C:\\IN\\FILE___1.TXT", "C:\\IN\\FILE___2.TXT"},
        {"C:\\IN\\FILE___9.TXT", "C:\\IN\\FILE__10.TXT"},
        {"C:\\IN\\FILE__09.TXT", "C:\\IN\\FILE__10.TXT"},
        {"C:\\IN\\FILE__42.TXT", "C:\\IN\\FILE__43.TXT"},
        {"C:\\IN\\ABCDEFGH.TXT", "C:\\IN\\ABCDEFG1.TXT"},
        {"C:\\IN\\ABCDEFG9", "C:\\IN\\ABCDEF10"},
        {"C:\\IN\\LONGERNAME.TXT", "C:\\IN\\LONGERN1.TXT"},
        {"C:\\IN\\README", "C:\\IN\\README_1"},
        {"C:\\IN\\", "C:\\IN\\"},
        {"C:\\IN\\FILE__99.TXT", "C:\\IN\\FILE__\x01\x01.TXT"},
    };
    for (const auto& c : cases) EXPECT_EQ(nomsuiv1(named(c.name)), c.next) << c.name;
}

// The line is cut in place and keeps its leading spaces. A tab in the first column means there is
// no word, while spaces followed by a tab still return true, so true does not promise a usable
// name.
TEST(Naming, VoirlignKeepsTheFirstWord) {
    struct Case {
        std::string line;
        bool word;
        std::string cut;
    } cases[] = {
        {"   FILE.TXT  commentaire", true, "   FILE.TXT"},
        {"FILE.TXT\tcomment", true, "FILE.TXT"},
        {"FILE.TXT", true, "FILE.TXT"},
        {"", false, ""},
        {"    ", false, "    "},
        {"  \tX", true, "  "},  // cleans to an empty name
        {"\tX", false, ""},
    };
    for (const auto& c : cases) {
        std::string line = c.line;
        EXPECT_EQ(voirlign(line), c.word) << '"' << c.line << '"';
        EXPECT_EQ(line, c.cut) << '"' << c.line << '"';
    }
}

// Backslash, slash and colon all end a directory part. An empty result stands for a name that
// cannot be used: nothing left, one or two dots, or a control character. Bytes from 0x80 up are
// kept.
TEST(Naming, SafeReceivedNameKeepsOnlyTheLastComponent) {
    struct Case {
        std::string received, kept;
    } cases[] = {
        {"REPORT.TXT", "REPORT.TXT"},
        {"C:\\DATA\\REPORT.TXT", "REPORT.TXT"},
        {"../../ETC/X", "X"},
        {"..\\..\\X", "X"},
        {"C:X.DAT", "X.DAT"},
        {"\\", ""},
        {"", ""},
        {".", ""},
        {"DIR\\..", ""},
        {"A\x01" "B", ""},
        {"A\x7F" "B", ""},
        {"...", "..."},
        {"R\x82SUM\x82", "R\x82SUM\x82"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_received_name(c.received), c.kept) << c.received;
}

// A drive C: mapped to a fresh directory.
class NamingOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root / "in");
        fs::create_directories(root / "empty");
        std::ofstream(root / "in" / "data.bin") << "xyz";
        std::ofstream(root / "in" / "zero.bin");
        dos::map_drive('C', root.string());
    }
    // The drive mapping is not held by the fixture, so without this a later test would still find
    // drive C:.
    void TearDown() override { dos::clear_drives(); }
    // Must be declared before root, which is bound to its path when the members are initialised in
    // order.
    testhost::Workdir work{testhost::Workdir::Cwd::keep};
    const fs::path& root = work.path();
};

TEST_F(NamingOnDisk, FilexistWantsAFileWithData) {
    struct Case {
        std::string name;
        bool exists;
    } cases[] = {
        {"C:\\IN\\DATA.BIN", true},
        {"c:\\in\\data.bin", true},
        {"C:\\IN\\ZERO.BIN", false},
        {"C:\\IN\\NONE.BIN", false},
        {"C:\\IN", false},
        {"C:\\NOWHERE\\DATA.BIN", false},
    };
    for (const auto& c : cases) EXPECT_EQ(filexist(named(c.name)), c.exists) << c.name;
}

// Failure empties the name, even where the path is an existing file, so the handle's name changes
// in both outcomes unless the backslash was already there.
TEST_F(NamingOnDisk, RepexistEndsAnExistingDirectoryWithBackslash) {
    struct Case {
        std::string name;
        bool exists;
        std::string after;
    } cases[] = {
        {"C:\\IN", true, "C:\\IN\\"},
        {"C:\\IN\\", true, "C:\\IN\\"},
        {"C:\\EMPTY", true, "C:\\EMPTY\\"},
        {"X", false, ""},
        {"C:\\MISSING", false, ""},
        {"C:\\IN\\DATA.BIN", false, ""},
    };
    for (const auto& c : cases) {
        FileHandle f = named(c.name);
        EXPECT_EQ(repexist(f), c.exists) << c.name;
        EXPECT_EQ(f.name, c.after) << c.name;
    }
}

TEST_F(NamingOnDisk, NameAfter99CannotBeCreated) {
    const FileHandle f = named(nomsuiv1(named("C:\\IN\\FILE__99.TXT")));
    dos::Handle h = dos::no_handle;
    EXPECT_NE(dos::create(f.name, h), dos::ok);
    EXPECT_EQ(h, dos::no_handle);
    // The two entries are those made by SetUp, so the failed create left nothing behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "in"), fs::directory_iterator()), 2);
}

TEST_F(NamingOnDisk, CloseQuietlyClosesOnce) {
    FileHandle f = named("C:\\IN\\DATA.BIN");
    ASSERT_EQ(dos::open(f.name, dos::OpenMode::read, f.h), dos::ok);
    // Kept because close_quietly marks f as closed, and the old value is needed to ask the DOS
    // layer about it.
    const dos::Handle was = f.h;
    close_quietly(f);
    EXPECT_FALSE(f.is_open());
    EXPECT_EQ(dos::close(was), dos::invalid_handle);  // really closed
    close_quietly(f);
    EXPECT_FALSE(f.is_open());
}

}  // namespace
}  // namespace protocol
