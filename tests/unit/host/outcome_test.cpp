#include <gtest/gtest.h>

#include <fstream>

#include "host/outcome.h"
#include "tests/support/workdir.h"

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
    // A sender's refusal, explained: its files are all there.
    const struct {
        const char* text;
        const char* reason;
    } refusals[] = {
        {"E5 DISQUE PLEIN", "the receiver has no room for the file"},
        {"Espace disque insuffisant", "the receiver has no room for the file"},
        {"E4 FICHIER REFUSE", "the receiver refused the file"},
        {"Fichier refus\x82", "the receiver refused the file"},
        {"E4 PB DISQUE", "the receiver could not write the file"},
        {"TIME-OUT", ""},
    };
    for (const auto& r : refusals) EXPECT_EQ(host::system_reason(r.text, "", {"/etc/hostname"}), r.reason) << r.text;
}

// A version 5 sender whose receiver stored the file under another name
// says so for that file alone.
TEST(Outcome, SenderKnowsTheOtherNameItsReceiverChose) {
    host::FileTracker t({"MID.DAT", "B.DAT"}, {"/o/MID.DAT", "/o/B.DAT"}, "");
    t.on_text("E5 enregistr\x82 sous MID____1.DAT");
    const auto first = t.on_text(" MID.DAT \x82mis");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->stored_as, "MID____1.DAT");
    const auto second = t.on_text(" B.DAT \x82mis");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->stored_as, "");
}

// The name a file was sent under, from the headers on the line: whole or
// in pieces, at versions 3 to 5; block payloads that hold an SOH and an
// EOT are no header.
TEST(HeaderWatch, TakesTheNameOfEachFileHeader) {
    const auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
    host::HeaderWatch w;
    const std::string v5 = "\x01" "DATA.BIN\x04" "CA00000000000186A05D9FB0EF\x13" "A";
    w.take(bytes(v5), v5.size());
    EXPECT_EQ(w.latest(), "DATA.BIN");
    const std::string v4 = "junk\x01MID.DAT\x04" "C@000186A05D9FB0EF\x13" "A";
    for (size_t i = 0; i < v4.size(); ++i) w.take(bytes(v4) + i, 1);
    EXPECT_EQ(w.latest(), "MID.DAT");
    for (const std::string& noise : {std::string("\x01" "AB\x04" "CA12\x13" "A"), std::string("\x01" "AB\x04" "ZA0000000000000000\x13" "A"),
                                    std::string("\x01" "A\x02" "B\x04" "CA0000000000000000\x13" "A")}) {
        w.take(bytes(noise), noise.size());
        EXPECT_EQ(w.latest(), "MID.DAT") << noise;
    }
}

// What a receiver can tell of each file from its directory and the bytes
// it wrote, and a sender from its texts.
TEST(Outcome, HowEachFileGotToTheReceiver) {
    testhost::Workdir dir(testhost::Workdir::Cwd::keep);
    const auto put = [&](const std::string& name, size_t size) {
        std::ofstream(dir / name, std::ios::binary) << std::string(size, 'x');
    };
    put("NEW.BIN", 5000);
    put("PART.BIN", 5000);
    put("WHOLE.BIN", 5000);
    put("MID____1.DAT", 3000);
    struct Case {
        const char* progress;
        const char* final_text;
        uint64_t bytes_after;  // the command's file bytes at the file's end
        const char* announced;
        const char* how;
        const char* sent_as;
    };
    const Case cases[] = {
        {"R4   NEW.BIN    50%", " NEW.BIN re\x87u", 5000, "NEW.BIN", "new", ""},
        {"R4   PART.BIN   50%", " PART.BIN re\x87u", 5000 + 1640, "part.bin", "resumed from byte 3360", ""},
        {"R4  WHOLE.BIN   00%", "R4 fichier parfait", 5000 + 1640, "WHOLE.BIN", "found whole", ""},
        {"R5 MID____1.DAT 10%", " MID____1.DAT re\x87u", 5000 + 1640 + 3000, "MID.DAT", "new", "MID.DAT"},
    };
    FileTracker t({}, {}, dir.path().string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.final_text);
        t.on_text(c.progress, 0, c.announced);
        const auto f = t.on_text(c.final_text, c.bytes_after, c.announced);
        ASSERT_TRUE(f);
        EXPECT_EQ(host::how_text(*f), c.how);
        EXPECT_EQ(f->sent_as, c.sent_as);
        EXPECT_EQ(f->size, f->name == "MID____1.DAT" ? 3000u : 5000u);
    }

    // A sender reads its whole file for the checks of a resumed copy too:
    // it says the copy was verified, not how much it sent.
    put("SRC.BIN", 5000);
    FileTracker sender({"SRC.BIN", "SRC2.BIN"}, {(dir / "SRC.BIN").string(), (dir / "SRC.BIN").string()}, "");
    sender.on_text("E5 reconstruction", 0);
    const auto verified = sender.on_text(" SRC.BIN \x82mis", 5000);
    ASSERT_TRUE(verified);
    EXPECT_EQ(host::how_text(*verified), "verified");
    EXPECT_FALSE(verified->moved);
    EXPECT_EQ(verified->size, 5000u);
    const auto whole = sender.on_text(" SRC2.BIN \x82mis", 10000);
    ASSERT_TRUE(whole);
    EXPECT_EQ(host::how_text(*whole), "new");
    EXPECT_EQ(whole->moved, 5000u);
    // A run that breaks during a file names it.
    sender.on_text("E5   SRC3.BIN   10%", 10500);
    const auto cut = sender.unfinished(10500);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->name, "SRC3.BIN");
    EXPECT_EQ(host::how_text(*cut), "failed");
    EXPECT_EQ(cut->moved, 500u);
}
