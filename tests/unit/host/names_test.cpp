#include <gtest/gtest.h>

#include "host/dosname.h"
#include "host/errors.h"
#include "host/listfile.h"

TEST(DosName, UsesBackslashesAndKeepsTheRoot) {
    EXPECT_EQ(host::dos_name("a.txt"), "a.txt");
    EXPECT_EQ(host::dos_name("out/sub/a.txt"), "out\\sub\\a.txt");
    EXPECT_EQ(host::dos_name("/tmp/x//a.txt"), "/tmp\\x\\a.txt");
    EXPECT_EQ(host::dos_name("r\xC3\xA9sum\xC3\xA9.txt"), "r\x82sum\x82.txt");  // UTF-8 to code page 437
}

TEST(DosName, RefusesNamesThePluginWouldChange) {
    const std::string too_long = "/" + std::string(90, 'a');
    const char* bad[] = {"", "my file.txt", "tab\there", "\xE2\x82\xAC.txt" /* euro sign */};
    for (const char* p : bad) EXPECT_THROW(host::dos_name(p), host::UsageError) << p;
    EXPECT_THROW(host::dos_name(too_long), host::UsageError);
}

TEST(ListFile, NamesThenUnusedLineThenDirectories) {
    EXPECT_EQ(host::make_list_file({"a.txt", "out/b.dat", "/srv/in/c"}),
              "a.txt\r\nb.dat\r\nc\r\n-\r\n.\\\r\nout\\\r\n/srv\\in\\\r\n");
}

TEST(ListFile, RefusesMoreThanElevenFiles) {
    const std::vector<std::string> eleven(11, "f.txt");
    EXPECT_NO_THROW(host::make_list_file(eleven));
    const std::vector<std::string> twelve(12, "f.txt");
    try {
        host::make_list_file(twelve);
        FAIL();
    } catch (const host::UsageError& e) {
        EXPECT_NE(std::string(e.what()).find("at most 11"), std::string::npos);
    }
    EXPECT_THROW(host::make_list_file({}), host::UsageError);
    EXPECT_THROW(host::make_list_file({"dir/"}), host::UsageError);
}
