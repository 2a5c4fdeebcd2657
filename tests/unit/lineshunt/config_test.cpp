// Reading "zodida.cfg" into the port words and data bits of the channels.
#include <fstream>

#include "tests/unit/engine/channel_fixture.h"

namespace enginetest {
namespace {

class ConfigTest : public ChannelTest {
protected:
    testhost::Workdir cwd;
    void write_config(const std::string& text, const std::string& name = "zodida.cfg") {
        std::ofstream(cwd.path() / name, std::ios::binary) << text;
    }
};

struct Expect {
    uint8_t voie;
    uint16_t com;
    uint8_t ndata;
};

struct ConfigCase {
    const char* what;
    std::string text;
    std::vector<Expect> expect;
};

TEST_F(ConfigTest, KeysSetPortsAndDataBits) {
    const ConfigCase cases[] = {
        {"count of two, three entries: reading stops after the third",
         "NOMBRE=2\r\nVOIE=1 MODEM 1\r\nVOIE=2 MODEM 4\r\nVOIE=3 MODEM 6\r\nDATA=8\r\n",
         {{1, 0, 7}, {2, 3, 7}, {3, 15, 7}, {32, 15, 7}}},
        {"background channel, then set again by DATA",
         "NOMBRE=3\nVOIE=FOND X 3\nVOIE=FOND X 4\nDATA=8\nVOIE=2 X 5\nDATA=7\n",
         {{1, 2, 0}, {2, 3, 8}, {3, 4, 7}}},
        {"only a port number", "NOMBRE=1\nVOIE=3\n", {{1, 2, 7}}},
        {"several keys on a line", "NOMBRE=2 VOIE=1 X 2 DATA=8\nVOIE=2 X 3 PARITE=PAIRE STOP=1\n",
         {{1, 1, 8}, {2, 2, 7}}},
        {"malformed and missing values count as 0",
         "NOMBRE=3\nVOIE=1 X 2x\nDATA=huit\nVOIE=2 X\nVOIE=3 X 1\nDATA=      \n",
         {{1, 255, 0}, {2, 255, 7}, {3, 0, 0}}},
        {"DATA before any entry belongs to no channel", "DATA=0\nVOIE=1 X 1\n", {{1, 0, 7}}},
        {"count given too late cannot extend the reading",
         "VOIE=1 X 1\nVOIE=2 X 2\nNOMBRE=3\nVOIE=3 X 3\n", {{1, 0, 7}, {2, 15, 7}, {3, 15, 7}}},
        {"spaces only after a key", "NOMBRE=     \nVOIE=   \n", {{1, 15, 7}}},
        {"empty file", "", {{1, 15, 7}, {32, 15, 7}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        write_config(k.text);
        ASSERT_TRUE(lineshunt::read_line_config());
        for (const auto& e : k.expect) {
            EXPECT_EQ(lineshunt::com[e.voie], e.com) << int(e.voie);
            EXPECT_EQ(lineshunt::ndata[e.voie], e.ndata) << int(e.voie);
        }
    }
}

TEST_F(ConfigTest, ReadingStopsAtThirtyTwoChannels) {
    std::string text = "NOMBRE=40\n";
    for (int k = 1; k <= 40; ++k) text += "VOIE=" + std::to_string(k) + " X " + std::to_string(k + 1) + "\nDATA=8\n";
    write_config(text);
    ASSERT_TRUE(lineshunt::read_line_config());
    EXPECT_EQ(lineshunt::com[1], 1);
    EXPECT_EQ(lineshunt::com[32], 32);
    EXPECT_EQ(lineshunt::ndata[32], 8);
}

TEST_F(ConfigTest, UpperCaseFileNameIsFound) {
    write_config("NOMBRE=1\nVOIE=1 X 7\n", "ZODIDA.CFG");
    lineshunt::comextract();
    EXPECT_EQ(lineshunt::com[1], 6);
}

// Eight data bits make a channel run version 4, seven version 3; VERSION=
// caps either, and a value other than 1 to 5 is no cap.
TEST_F(ConfigTest, DataBitsAndVersionCapSetTheChannelsVersion) {
    write_config("VERSION=2\nNOMBRE=8\n"
                 "VOIE=1 X 1\nDATA=8\n"
                 "VOIE=2 X 2\n"
                 "VOIE=3 X 3\nDATA=8\nVERSION=3\n"
                 "VOIE=4 X 4 DATA=8 VERSION=2\n"
                 "VOIE=5 X 5\nVERSION=5\nDATA=8\n"
                 "VOIE=6 X 6\nDATA=8\nVERSION=6\n"
                 "VOIE=7 X 7\nDATA=8\nVERSION=3\nVERSION=x\n"
                 "VOIE=8 X 8\nVERSION=1\n");
    lineshunt::comextract();
    const char* expected[] = {"R4", "R3", "R3", "R2", "R4", "R4", "R4", "R1"};
    for (uint8_t voie = 1; voie <= 8; ++voie) {
        auto p = make_tpar(voie, "", {"R"});
        RAZU(p.get());
        EXPECT_EQ(registre(*p), std::string(expected[voie - 1]) + " scan header") << int(voie);
    }
}

TEST_F(ConfigTest, BackgroundChannelRefusesTransfers) {
    write_config("NOMBRE=1\nVOIE=FOND X 1\n");
    lineshunt::comextract();
    auto p = make_tpar(1, "", {"E"});
    RAZU(p.get());
    EXPECT_EQ(p->Etat_Sortie, Sors);
    EXPECT_EQ(registre(*p), "E3 INTERDIT: FOND");
}

using ConfigDeathTest = ConfigTest;

TEST_F(ConfigDeathTest, MissingFileEndsTheProcessWithCodeFive) {
    EXPECT_EXIT(lineshunt::comextract(), ::testing::ExitedWithCode(5),
                "DLL VEDEDEVU : fichier ZODIDA.CFG introuvable");
}

}  // namespace
}  // namespace enginetest
