// One channel record with its buffers, the shared work areas and a TPar,
// in a fresh current directory, for driving the protocol steps directly.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/variable.h"
#include "platform/dosfile.h"
#include "platform/faults.h"
#include "protocol/check.h"
#include "protocol/framing.h"
#include "protocol/hexfield.h"
#include "protocol/naming.h"
#include "engine/steps.h"
#include "tests/support/workdir.h"

namespace stepstest {

namespace fs = std::filesystem;
namespace dos = platform::dos;
using engine::Ctx;
using engine::Shared;
using engine::Variable;

// Bytes written as a string literal with control bytes spelt out.
inline std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

inline std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& ch : s) ch = static_cast<char>(gen() & 0xFF);
    return s;
}

inline void write_file(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline uint16_t attributes(const std::string& name) {
    uint16_t attr = 0xFFFF;
    dos::get_attributes(name, attr);
    return attr;
}

// A channel's record and buffers, the library's work areas and the call's
// TPar; the test runs in its own temporary directory.
class Channel {
public:
    Channel() : tpar_(std::make_unique<TPar>()), ctx_{v, g, *tpar_, 1} {
        std::memset(tpar_.get(), 0, sizeof(TPar));
        v.Inbuffer = in_.data();
        v.Outbuffer = out_.data();
        v.Blocs[1].Data = bloc1_.data();
        v.Blocs[2].Data = bloc2_.data();
        g.Buf = buf_.data();
        g.bp = bp_.data();
        g.ptemp = ptemp_.data();
    }
    ~Channel() {
        protocol::close_quietly(v.fichier);
        while (v.Ptelfic != nullptr) {
            engine::telelist* next = v.Ptelfic->p;
            delete v.Ptelfic;
            v.Ptelfic = next;
        }
    }

    Ctx& c() { return ctx_; }

    // Bytes arriving from the line, as the line driver appends them.
    void feed(const std::string& s) {
        ASSERT_LE(v.lin + s.size(), engine::InbufferSize - 1u);
        std::memcpy(v.Inbuffer + v.lin, s.data(), s.size());
        v.lin = static_cast<uint16_t>(v.lin + s.size());
        v.Inbuffer[v.lin] = 0;
    }

    // What the steps queued for the line; the output is emptied, as the
    // engine does at the start of every call.
    std::string take_output() {
        std::string s(reinterpret_cast<const char*>(v.Outbuffer), v.pout);
        protocol::straz1(v.Outbuffer, v.lout, v.pout, v.dout);
        return s;
    }

    std::string input() const { return std::string(reinterpret_cast<const char*>(v.Inbuffer), v.lin); }

    Variable v;
    Shared g;

private:
    std::vector<uint8_t> in_ = std::vector<uint8_t>(engine::InbufferSize);
    std::vector<uint8_t> out_ = std::vector<uint8_t>(engine::OutbufferSize);
    std::vector<uint8_t> bloc1_ = std::vector<uint8_t>(engine::BlocDataSize);
    std::vector<uint8_t> bloc2_ = std::vector<uint8_t>(engine::BlocDataSize);
    std::vector<uint8_t> buf_ = std::vector<uint8_t>(engine::TailleBuf);
    std::vector<uint8_t> bp_ = std::vector<uint8_t>(engine::TailleBuf);
    std::vector<uint8_t> ptemp_ = std::vector<uint8_t>(engine::PtempSize);
    std::unique_ptr<TPar> tpar_;
    Ctx ctx_;
};

// A fresh current directory, and no fault switch left from another test.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override { dos::clear_faults(); }
    void TearDown() override { dos::clear_faults(); }

    testhost::Workdir dir_;
};

// A file to send, given to the channel's handle as a mode "E" command does.
inline void name_file_to_send(Channel& ch, const std::string& name) {
    protocol::filenom(ch.v.fichier, name);
    ch.v.nbfic = ch.v.nufic = 1;
}

// A receiving channel after a session at `version`, expecting a file in
// the current directory.
inline void prepare_receiver(Channel& ch, char version) {
    ch.v.verproto = version;
    ch.v.Recode0d = true;
    ch.v.reconst = 2;
    ch.v.repe = 4;
    protocol::filenom(ch.v.fichier, "");
}

// The file header a sender of `version` puts on the line.
inline std::string file_header(char version, const std::string& name, uint32_t size, uint32_t date,
                               bool last = true) {
    std::string h = bytes({protocol::SOH}) + name + bytes({protocol::EOT}) + "C" + (last ? "A" : "@");
    h += protocol::HexW(static_cast<uint16_t>(size >> 16)) + protocol::HexW(static_cast<uint16_t>(size));
    if (version >= '3') h += protocol::HexW(static_cast<uint16_t>(date >> 16)) + protocol::HexW(static_cast<uint16_t>(date));
    return h + protocol::Envoi;
}

inline const uint32_t a_date = dos::pack_datetime(2024, 5, 17, 14, 30, 20);

}  // namespace stepstest
