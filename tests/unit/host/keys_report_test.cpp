#include <gtest/gtest.h>

#include "host/channel.h"
#include "host/report.h"
#include "host/terminal.h"

using host::Key;

TEST(Keys, DecodesArrowsF7AndEscape) {
    using V = std::vector<Key>;
    EXPECT_EQ(host::decode_keys("\x1b[A\x1b[B\x1b[C\x1b[D"), (V{Key::up, Key::down, Key::right, Key::left}));
    EXPECT_EQ(host::decode_keys("\x1bOA"), (V{Key::up}));  // application cursor mode
    EXPECT_EQ(host::decode_keys("\x1b[18~"), (V{Key::f7}));
    EXPECT_EQ(host::decode_keys("\x1b[17~x"), (V{Key::other, Key::other}));  // F6, then a letter
    EXPECT_EQ(host::decode_keys("\x1b"), (V{Key::escape}));
    EXPECT_EQ(host::decode_keys("\x1bq"), (V{Key::escape, Key::other}));
    EXPECT_EQ(host::decode_keys("\x1b[1"), V{});  // cut sequence: dropped, not misread
}

TEST(Results, CompletionTextsOfBothVariants) {
    const char* done[] = {" A.TXT \x82mis", " A.TXT re\x87u", "a.bin envoy\x82", "R3 fichier parfait",
                          "Fichier parfaitement int\x8Agre."};
    for (const char* t : done) EXPECT_TRUE(host::is_completion_text(t)) << t;
    const char* failed[] = {"TIME-OUT", "DECONNECTE", "E4 FICHIER INCONNU", "Fichier Introuvable",
                            "R3 ARRET SERVICE", "", "Time-Out", "E4 emis. header"};
    for (const char* t : failed) EXPECT_FALSE(host::is_completion_text(t)) << t;
}

TEST(Results, PercentOfTheProgressRecord) {
    EXPECT_EQ(host::percent_of_progress_record("R4    A.TXT     49%"), 49);
    EXPECT_EQ(host::percent_of_progress_record("E3 ABCDEFGHIJKL 00%"), 0);
    EXPECT_EQ(host::percent_of_progress_record("R4 scan header"), -1);
    EXPECT_EQ(host::percent_of_progress_record("R4    A.TXT     4x%"), -1);
}

TEST(Json, EscapesControlAndQuotes) {
    EXPECT_EQ(host::json_escape("a\"b\\c\nd\x01"), "a\\\"b\\\\c\\nd\\u0001");
    EXPECT_EQ(host::json_escape("re\xC3\xA7u"), "re\xC3\xA7u");
}
