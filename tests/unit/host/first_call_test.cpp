// The record of a command's first call, as the host fills it.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "contract/first_call.h"

namespace {

// Nothing the last command left in the record reaches the next one.
TEST(FirstCall, FillsAFreshRecordOverTheLastCommands) {
    TPar p;
    std::memset(&p, 0x5A, sizeof p);
    fill_first_call(p, 7, "DOC\\R\x82SUM\x82.TXT", {"x", "R"});

    EXPECT_EQ(p.Etat_entree, Initial);
    EXPECT_EQ(p.Etat_Sortie, 0);
    EXPECT_EQ(p.NumVoie, 7);
    EXPECT_EQ(p.RegistreA.str(), "DOC\\R\x82SUM\x82.TXT");
    ASSERT_EQ(p.ParCount, 2);
    EXPECT_EQ(p.ParStr[0].str(), "x");
    EXPECT_EQ(p.ParStr[1].str(), "R");
    EXPECT_EQ(p.ParStr[2].len, 0);
    EXPECT_EQ(p.I_Buffer[0], 0);
    EXPECT_EQ(p.O_Buffer[0], 0);
}

TEST(FirstCall, MoreParametersThanTheRecordHoldsAreRefused) {
    TPar p{};
    EXPECT_NO_THROW(fill_first_call(p, 1, "", std::vector<std::string>(10, "E")));
    EXPECT_THROW(fill_first_call(p, 1, "", std::vector<std::string>(11, "E")), std::length_error);
}

}  // namespace
