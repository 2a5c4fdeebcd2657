// Status texts in RegistreA, the progress record, the percentage and the
// console cells, to the byte.
#include "protocol/naming.h"
#include "tests/unit/engine/channel_fixture.h"

namespace enginetest {
namespace {

using engine::Ctx;

class StatusTest : public ChannelTest {
protected:
    static constexpr uint8_t voie = 11;
    std::unique_ptr<TPar> p = make_tpar(voie, "HOST TEXT", {});
    engine::Variable& v = engine::VR[voie];
    Ctx c{v, engine::G, *p, voie};
    std::shared_ptr<lines::LoopPair> line;

    void SetUp() override {
        ChannelTest::SetUp();
        line = wire(voie, 4);
        v.mode = 'R';
        // Together with mode 'R' this gives the "R4" that opens most of the expected texts.
        v.verproto = '4';
        // No code counts as shown yet, so the first show() of a test is a change. When msg equals
        // msg1 the text is left alone.
        v.msg1 = engine::msg1_none;
        protocol::filenom(v.fichier, "C:\\RECUS\\RAPPORT.TXT");
    }
    // Runs messag() once with the given code, then returns the text it left in p.
    std::string show(uint8_t code) {
        v.msg = code;
        engine::messag(c);
        return registre(*p);
    }
    // Five characters make a cell: the direction mark and four more.
    static std::string cell_at(int row, int col) {
        std::string s;
        for (int i = 0; i < 5; ++i) s += static_cast<char>(platform::screen::cell(row, col + i).ch);
        return s;
    }
};

TEST_F(StatusTest, EveryCodeGivesItsExactText) {
    // \xF8, \x82 and \x87 stand for one byte each. Saving these texts as UTF-8 would make two
    // bytes of each and break the comparison. Codes 33 and 34 drop the "R4" and show the file name
    // without its directory.
    struct Case {
        uint8_t code;
        std::string text;
    } const cases[] = {
        {1, "R4 scan header"},        {2, "R4 DISQUE PLEIN"},      {3, "R4 PB DISQUE"},
        {4, "R4 reconst. stat."},     {5, "R4 reconst. dyn."},     {6, "R4 ERR. HEAD BLOC"},
        {7, "R4 BLOC PERDU"},         {8, "R4 FATAL"},             {9, "R4 ERR. CHEKSUM"},
        {10, "R4 2 BLOCS PLEINS"},    {11, "R4 DEFAUT LIAISON 1"}, {12, "R4 DEFAUT LIAISON 2"},
        {13, "R4 INTER. TRANSFERT"},  {14, "R4 fichier parfait"},  {15, "R4 "},
        {16, "R4 "},                  {17, "R4 emis. header"},     {18, "R4 ERR. N\xF8 BLOC"},
        {19, "R4 reprise"},           {20, "R4 ERR. RRS"},         {21, "R4 reconst. stat."},
        {22, "R4 reconst. dyn."},     {23, "R4 fichier parfait"},  {24, "R4 FICHIER REFUSE"},
        {25, "R4 FICHIER INCONNU"},   {26, "R4 reconstruction"},   {27, "R4 PB TELELISTE"},
        {28, "R4 "},                  {29, "R4 "},                 {30, "R4 DECONNECTE"},
        {31, "R4 INTERDIT: FOND"},    {32, "R4 ARRET SERVICE"},
        {33, " RAPPORT.TXT \x82mis"}, {34, " RAPPORT.TXT re\x87u"},
    };
    // int() makes a failure print the code as a number; a uint8_t would print as a character.
    for (const auto& k : cases) EXPECT_EQ(show(k.code), k.text) << int(k.code);
    EXPECT_EQ(show(34), std::string("\x20RAPPORT.TXT\x20\x72\x65\x87\x75"));
}

TEST_F(StatusTest, TimeoutTextFollowsTheCarrier) {
    EXPECT_EQ(show(0), "TIME-OUT");
    // Showing another code in between makes the second 0 a change again; a repeated code would
    // keep the old text.
    show(1);
    line->a()->hangup();
    EXPECT_EQ(show(0), "DECONNECTE");
}

TEST_F(StatusTest, ResumeNamesTheBlockAfterTheLastCorrectOne) {
    v.DernierCorrect = 41;
    // With mbloc equal to DernierCorrect no new block is waiting to be shown, so only the code
    // decides the text.
    v.mbloc = 41;
    EXPECT_EQ(show(35), "R4 reprise bloc 42");
}

TEST_F(StatusTest, OtherNameIsShownAfterItsWords) {
    v.stored5 = "MID____1.DAT";
    EXPECT_EQ(show(36), "R4 enregistr\x82 sous MID____1.DAT");
}

TEST_F(StatusTest, UnchangedCodeKeepsTheHostText) {
    v.msg1 = 9;
    EXPECT_EQ(show(9), "HOST TEXT");
}

TEST_F(StatusTest, ProgressRecordCentresTheNameInFourteenColumns) {
    struct Case {
        // Each record is 19 characters: 2 for the prefix, 14 for the name, 2 digits and '%'. "ABC"
        // leaves 11 blanks, 5 before and 6 after, the odd one going right. A long name is cut to
        // 12, which keeps a blank on both sides.
        std::string name, record;
    } const cases[] = {
        {"ABC", "R4" + std::string(5, ' ') + "ABC" + std::string(6, ' ') + "49%"},
        {"RAPPORT.TXT", "R4 RAPPORT.TXT  49%"},
        {"LONGNAMEOFAFILE.DAT", "R4 LONGNAMEOFAF 49%"},
        {"", "R4" + std::string(14, ' ') + "49%"},
    };
    for (const auto& k : cases) {
        std::string record;
        engine::info(record, "R4", k.name, "49");
        EXPECT_EQ(record, k.record) << k.name;
        EXPECT_EQ(record.size(), 19u);
    }
}

TEST_F(StatusTest, PercentageReducesBothFiguresAlike) {
    struct Case {
        int32_t done, size;
        // The result has two digits, so a finished file gives "00", as do an empty one and a count
        // beyond the size. In the last row, done times 100 would overflow 32 bits.
        std::string pc;
    } const cases[] = {
        {35000, 70000, "49"}, {70000, 70000, "00"}, {0, 0, "00"},         {80000, 70000, "00"},
        {1, 100, "01"},       {99, 100, "99"},      {0x3FFFFFFF, 0x7FFFFFFF, "49"},
    };
    for (const auto& k : cases) EXPECT_EQ(engine::pc(k.done, k.size), k.pc) << k.done << "/" << k.size;
}

TEST_F(StatusTest, CellsSitInFourColumnsOfNine) {
    struct Case {
        uint8_t voie;
        int row, col;
        uint16_t value;
        char mode;
        std::string cell;
    } const cases[] = {
        {1, 9, 5, 7, 'E', "<0007"},      {9, 17, 5, 9999, 'L', "<9999"},
        {10, 9, 15, 42, 'R', ">0042"},   {27, 17, 25, 0, 'R', ">0000"},
        {32, 13, 35, 10000, 'R', " **\x09\x09"},
    };
    for (const auto& k : cases) {
        engine::affi(k.voie, k.value, k.mode);
        EXPECT_EQ(cell_at(k.row, k.col), k.cell) << int(k.voie);
    }
}

TEST_F(StatusTest, NewBlockShowsOnTheCellAtOnceAndAsProgressNextCall) {
    v.TailleFic = 70000;
    v.TailleTotale = 35000;
    EXPECT_EQ(show(9), "R4 ERR. CHEKSUM");
    v.DernierCorrect = 21;
    // This call sees block 21 and updates only the cell; the status text stays until the next
    // call, which writes 35000 of 70000 as 49%.
    engine::messag(c);
    const auto pos = engine::cell_position(voie);
    EXPECT_EQ(cell_at(pos.row, pos.col), ">0021");
    EXPECT_EQ(registre(*p), "R4 ERR. CHEKSUM");
    engine::messag(c);
    EXPECT_EQ(registre(*p), "R4 RAPPORT.TXT  49%");
    // A status set in between takes precedence over the progress record.
    v.DernierCorrect = 22;
    // Leaves a progress record due for the next call, which code 6 then displaces.
    engine::messag(c);
    EXPECT_EQ(show(6), "R4 ERR. HEAD BLOC");
}

TEST_F(StatusTest, BackToBlockZeroResetsTheCell) {
    // The move from 15 down to 0 must count as a change too, so a test for a larger block number
    // would not do.
    v.mbloc = 15;
    v.DernierCorrect = 0;
    engine::messag(c);
    const auto pos = engine::cell_position(voie);
    EXPECT_EQ(cell_at(pos.row, pos.col), ">0000");
    EXPECT_EQ(v.mbloc, 0);
}

}  // namespace
}  // namespace enginetest
