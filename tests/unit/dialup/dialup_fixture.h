// Drives channels of the dial-up plug-in as the host does, on the virtual
// clock, in a temporary directory that is the current directory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "contract/entries.h"
#include "contract/first_call.h"
#include "dialup/tables.h"
#include "platform/clock.h"
#include "platform/dosfile.h"
#include "platform/faults.h"
#include "tests/support/workdir.h"

namespace dialup::test {

namespace fs = std::filesystem;

inline constexpr uint64_t ten_oclock_ms = 10ull * 3600 * 1000;

// Sets the virtual clock to 10:00 plus the given seconds and milliseconds.
inline void set_clock(unsigned second, unsigned ms = 0) {
    platform::clock::set_virtual(ten_oclock_ms + second * 1000ull + ms);
}

// One channel's TPar, called like the host calls it.
struct Chan {
    std::unique_ptr<TPar> P = std::make_unique<TPar>();

    explicit Chan(uint8_t voie) {
        std::memset(P.get(), 0, sizeof(TPar));
        P->NumVoie = voie;
    }
    void start(const std::string& mode, const std::string& registre = "") {
        start(std::vector<std::string>{mode}, registre);
    }
    void start(const std::vector<std::string>& params, const std::string& registre) {
        fill_first_call(*P, P->NumVoie, registre, params);
        RAZU(P.get());
    }
    // One later call with at most 254 bytes of input.
    void call(const std::string& input = "") {
        P->Etat_entree = Retour;
        const size_t n = std::min<size_t>(input.size(), sizeof(P->I_Buffer) - 1);
        std::memcpy(P->I_Buffer, input.data(), n);
        P->I_Buffer[n] = 0;
        RAZU(P.get());
    }
    // Feeds a longer input over as many calls as it takes.
    void feed(const std::string& input) {
        for (size_t i = 0; i < input.size(); i += 254) call(input.substr(i, 254));
    }
    // What the host sends to the line, emptying O_Buffer.
    std::string output() {
        std::string s(P->O_Buffer, strnlen(P->O_Buffer, sizeof(P->O_Buffer)));
        P->O_Buffer[0] = 0;
        return s;
    }
    std::string status() const { return P->RegistreA.str(); }
    bool over() const { return P->Etat_Sortie == Affiche_et_sors; }
    Channel& table() const { return channel(P->NumVoie); }
};

// A fresh temporary directory made current for the test, removed after.
class DialupTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_clock(0);
        platform::dos::clear_faults();
    }
    void TearDown() override { platform::dos::clear_faults(); }

    static void write_file(const std::string& name, const std::string& bytes) {
        std::ofstream(name, std::ios::binary) << bytes;
    }
    static std::string read_file(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    testhost::Workdir dir_;
};

// Wire helpers.
inline const std::string DC3A = "\x13" "A";
inline std::string opening(char version) { return std::string("\x1B%VD") + version + ".0" + DC3A; }
inline std::string answer(char version) { return std::string("Razu-RIZ") + version + ".0" + DC3A; }
inline std::string hex8(uint32_t v) {
    char b[9];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}
// File header as a sender sends it; without date below version "3".
inline std::string file_header(const std::string& name, uint32_t size, bool with_date = true) {
    return "\x01" + name + "\x04" "CA" + hex8(size) + (with_date ? hex8(0x5A210000) : "") + DC3A;
}

}  // namespace dialup::test
