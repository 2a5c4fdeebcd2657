// The reading of the plug-ins' texts: every text both plug-ins produce, and
// the texts and exit states no plug-in leaves.
#include <gtest/gtest.h>

#include <set>

#include "tests/unit/status/plugin_texts.h"

namespace {

using status::Kind;

TEST(PluginTexts, EveryTextOfBothPluginsReadsAsItsKind) {
    const auto cases = statustest::every_plugin_text();
    const auto bad = statustest::misreadings(cases);
    std::string all;
    for (const auto& b : bad) all += b + "\n";
    EXPECT_TRUE(bad.empty()) << bad.size() << " of " << cases.size() << " texts misread:\n" << all;
}

// The host ends a command as completed on these kinds only, and reports
// the others of a final text as failures.
TEST(PluginTexts, OnlyFilesDoneOrFoundWholeComplete) {
    const std::set<Kind> completions = {Kind::file_sent, Kind::file_received, Kind::found_whole};
    const std::set<Kind> going_on = {Kind::progress,       Kind::waiting_for_session, Kind::sending_header,
                                     Kind::reconstructing, Kind::resuming,            Kind::block_error,
                                     Kind::link_fault,     Kind::stored_under,        Kind::unknown};
    for (const auto& c : statustest::every_plugin_text()) {
        const status::Event e = status::read_status(c.text);
        EXPECT_EQ(e.completes(), completions.contains(e.kind)) << c.text;
        EXPECT_EQ(e.fails(), !completions.contains(e.kind) && !going_on.contains(e.kind)) << c.text;
    }
}

TEST(PluginTexts, TextsOfNoPluginReadAsUnknown) {
    const char* const others[] = {
        "",
        "HOST TEXT",                   // register A as the host filled it
        "unexpected output state 9",   // the host's own
        "R4 ",                         // an engine code without words
        "R4 FATAL ",
        "R4FATAL",
        " R4 FATAL",
        "RX FATAL",                    // no version digit
        "R4 reprise bloc 4x",
        "R4 reprise bloc -1",
        "R4    A.TXT     4x%",         // a progress record without its figure
        "R4    A.TXT     49",
        "Fatal.",
        "re\x87u",                     // the words without the space before them
    };
    for (const char* t : others) {
        const status::Event e = status::read_status(t);
        EXPECT_EQ(e.kind, Kind::unknown) << t << " read as " << status::kind_name(e.kind);
        EXPECT_FALSE(e.completes()) << t;
        EXPECT_FALSE(e.fails()) << t;
    }
}

TEST(PluginTexts, BlockNumbersAfterTheResumingWords) {
    const struct {
        const char* text;
        Kind kind;
        int block;
    } cases[] = {
        {"Reprise au bloc 42", Kind::resuming, 42},
        {"Reprise au bloc ", Kind::resuming, -1},
        {"Reconst rapide bloc 7", Kind::reconstructing, 7},
        {"E5 reprise bloc 65535", Kind::resuming, 65535},
    };
    for (const auto& c : cases) {
        const status::Event e = status::read_status(c.text);
        EXPECT_EQ(e.kind, c.kind) << c.text;
        EXPECT_EQ(e.block, c.block) << c.text;
    }
}

TEST(PluginCalls, ExitStateSaysWhetherTheCommandEnded) {
    const std::pair<uint8_t, status::Exit> exits[] = {
        {Reviens, status::Exit::goes_on},      {Affiche_et_reviens, status::Exit::goes_on},
        {Sors, status::Exit::ended},           {Affiche_et_sors, status::Exit::ended},
        {Initial, status::Exit::unexpected},   {Dors, status::Exit::unexpected},
        {Affiche_et_dors, status::Exit::unexpected}, {200, status::Exit::unexpected},
    };
    for (const auto& [etat, exit] : exits) EXPECT_EQ(status::exit_of(etat), exit) << int(etat);

    auto p = std::make_unique<TPar>();
    p->Etat_Sortie = Affiche_et_sors;
    p->RegistreA.assign("data.bin envoy\x82");
    const status::Call call = status::read_call(*p);
    EXPECT_EQ(call.exit, status::Exit::ended);
    EXPECT_EQ(call.event.kind, Kind::file_sent);
    EXPECT_EQ(call.event.name, "data.bin");
}

}  // namespace
