#include <gtest/gtest.h>

#include <filesystem>

#include "host/dosname.h"
#include "host/drives.h"
#include "host/errors.h"
#include "host/listfile.h"

namespace fs = std::filesystem;

TEST(DosFileName, KeepsTheNameInCodePage437) {
    EXPECT_EQ(host::dos_file_name("a.txt", 76), "a.txt");
    EXPECT_EQ(host::dos_file_name("r\xC3\xA9sum\xC3\xA9.txt", 76), "r\x82sum\x82.txt");
    // The limit is inclusive: 76 characters pass, and the next test has 77 refused.
    EXPECT_EQ(host::dos_file_name(std::string(76, 'x'), 76), std::string(76, 'x'));
}

TEST(DosFileName, RefusesNamesThePluginWouldChangeOrCut) {
    const std::pair<std::string, const char*> bad[] = {
        {"", "empty"},
        {"my file.txt", "blank"},
        {"tab\there", "blank"},
        {"a\\b", "\\"},
        {"c:x", "\\"},
        {"\xE2\x82\xAC.txt", "code page 437"},  // euro sign
        {std::string(77, 'x'), "76 characters"},
    };
    for (const auto& [name, why] : bad) {
        try {
            host::dos_file_name(name, 76);
            // Reached only if the name was accepted; an exception of another type leaves the test
            // and fails it too.
            ADD_FAILURE() << name;
        } catch (const host::UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
        }
    }
}

// Letters go out from D in order of first use. A trailing slash or a "sub/.." must lead back to
// the same entry, or one directory would use up several letters.
TEST(DriveMap, OneLetterPerDirectoryWhateverItsLength) {
    host::DriveMap drives;
    const std::string deep = "/srv/minitel/uploads/2026/" + std::string(200, 'd');
    EXPECT_EQ(drives.file_name(deep + "/REPORT.TXT"), "D:\\REPORT.TXT");
    EXPECT_EQ(drives.drive_of(deep + "/"), "D:\\");
    EXPECT_EQ(drives.drive_of(deep + "/sub/.."), "D:\\");
    EXPECT_EQ(drives.drive_of("/srv/other"), "E:\\");
    EXPECT_EQ(drives.file_name("/srv/other/B.DAT"), "E:\\B.DAT");
    ASSERT_EQ(drives.drives().size(), 2u);
    EXPECT_EQ(drives.drives()[0].second, deep);
    EXPECT_EQ(drives.file_name("plain.txt").substr(0, 3), "F:\\");  // the current directory
    EXPECT_EQ(drives.drives()[2].second, fs::current_path().string());
}

// Index 0 is D, so index 22 is Z and the letters then wrap round, ending with C at index 25. A
// full map still answers for a directory it knows: /d/3 is D plus 3, G.
TEST(DriveMap, TwentySixDirectoriesAtMost) {
    host::DriveMap drives;
    for (int i = 0; i < 26; ++i) drives.drive_of("/d/" + std::to_string(i));
    EXPECT_EQ(drives.drives()[22].first, 'Z');
    EXPECT_EQ(drives.drives()[25].first, 'C');
    EXPECT_EQ(drives.drive_of("/d/3"), "G:\\");
    EXPECT_THROW(drives.drive_of("/d/26"), host::UsageError);
}

// The line "-" parts names from directories, which pair up by position. Leading blanks and the
// text after a name are dropped, tab-led and empty lines are skipped, and backslashes become
// slashes.
TEST(ListFile, ReadsNamesAndDirectoriesByThePluginsRules) {
    const std::string list = "  a.txt   old version\r\n"
                             "\tignored: starts with a tab\r\n"
                             "\r\n"
                             "b.dat\r\n"
                             "-\r\n"
                             "/srv/out\r\n"
                             "in\\sub\\\r\n";
    EXPECT_EQ(host::read_list_file(list, "l.txt"), (std::vector<std::string>{"/srv/out/a.txt", "in/sub/b.dat"}));
    EXPECT_EQ(host::read_list_file(host::make_list_file({"x.txt", "out/y.bin"}), "l"),
              (std::vector<std::string>{"./x.txt", "out/y.bin"}));
}

TEST(ListFile, RefusesWhatThePluginWouldRefuse) {
    std::string twenty_five;
    for (int i = 0; i < 25; ++i) twenty_five += "f\n";
    const std::pair<std::string, const char*> bad[] = {
        {"", "0 lines count"},
        {"a\n", "at least one"},
        {"a\n-\n", "odd"},
        {"a\n-\nC:\\OUT\n", "DOS drive"},
        {"a\n-\n \t\n", "empty"},
        {twenty_five, "more than 23"},
    };
    for (const auto& [text, why] : bad) {
        try {
            host::read_list_file(text, "l.txt");
            ADD_FAILURE() << text;
        } catch (const host::UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
        }
    }
}

// Each file needs a name line and a directory line, plus one "-" for the list: 12 files make 25
// lines, over the limit of 23, while 11 would make exactly 23.
TEST(ListFile, PluginListGivesEachFileItsDrive) {
    EXPECT_EQ(host::plugin_list_file({"D:\\A.TXT", "E:\\B.DAT"}), "A.TXT\r\nB.DAT\r\n-\r\nD:\\\r\nE:\\\r\n");
    const std::vector<std::string> twelve(12, "D:\\F");
    EXPECT_THROW(host::plugin_list_file(twelve), host::UsageError);
}

TEST(ListFile, BatchOfAnySizeGoesInListsOfEleven) {
    std::vector<std::string> files;
    for (int i = 0; i < 23; ++i) files.push_back("D:\\F" + std::to_string(i));
    const auto lists = host::plugin_list_files(files);
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[0], host::plugin_list_file({files.begin(), files.begin() + 11}));
    EXPECT_EQ(lists[1], host::plugin_list_file({files.begin() + 11, files.begin() + 22}));
    EXPECT_EQ(lists[2], "F22\r\n-\r\nD:\\\r\n");
    EXPECT_EQ(host::plugin_list_files({"D:\\A"}).size(), 1u);
    EXPECT_THROW(host::plugin_list_files({}), host::UsageError);
}
