#include <gtest/gtest.h>

#include "host/outcome.h"

using host::FileOutcome;
using host::FileTracker;

TEST(Outcome, BatchFilesFollowedThroughTheTexts) {
    const std::vector<std::string> names = {"FIRST.BIN", "SECOND_LONG_NAME.BIN", "C.BIN"};
    const std::vector<std::string> sources = {"/o/first.bin", "/o/second_long_name.bin", "/o/c.bin"};
    FileTracker t(names, sources, "");
    EXPECT_FALSE(t.on_text("L4    FIRST.BIN  10%"));
    const auto first = t.on_text(" FIRST.BIN \x82mis");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "FIRST.BIN");
    EXPECT_EQ(first->path, "/o/first.bin");
    // A file found whole is named by no text but the progress record's
    // first 12 characters.
    t.on_text("L4 SECOND_LONG_ 00%");
    const auto second = t.on_text("L4 fichier parfait");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->name, "SECOND_LONG_NAME.BIN");

    const struct {
        bool completed;
        const char* final_text;
        FileOutcome::Result result;
    } ends[] = {
        {true, " B.BIN \x82mis", FileOutcome::Result::skipped},
        {false, "E4 FICHIER INCONNU", FileOutcome::Result::skipped},
        {false, "DECONNECTE", FileOutcome::Result::not_sent},
    };
    for (const auto& e : ends) {
        const auto left = t.unsent(e.completed, e.final_text);
        ASSERT_EQ(left.size(), 1u) << e.final_text;
        EXPECT_EQ(left[0].name, "C.BIN");
        EXPECT_EQ(left[0].path, "/o/c.bin");
        EXPECT_EQ(left[0].result, e.result) << e.final_text;
    }
}

TEST(Outcome, SystemReasonBesideAFailureText) {
    EXPECT_EQ(host::system_reason("R4 PB DISQUE", "/nonexistent/inbox", {}),
              "receiving directory /nonexistent/inbox: No such file or directory");
    EXPECT_NE(host::system_reason("R4 DISQUE PLEIN", "/tmp", {}).find("bytes free"), std::string::npos);
    EXPECT_EQ(host::system_reason("TIME-OUT", "/tmp", {}), "");
    EXPECT_EQ(host::system_reason("E4 FICHIER INCONNU", "", {"/nonexistent/a.txt"}),
              "/nonexistent/a.txt: No such file or directory");
}
