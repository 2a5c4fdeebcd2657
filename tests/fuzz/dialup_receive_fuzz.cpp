// A whole receiving channel of the dial-up variant fed any byte stream
// through I_Buffer after a valid session opening and file header (name
// from the input): it must end by itself, leave the complete file already
// there untouched and write nothing outside the current directory, where
// it receives. Options byte: bits 0-1 the peer's version "1" to "4", bit 2
// an incomplete copy is waiting under the next free name (see Sandbox).
#include <unistd.h>

#include <cstring>
#include <string>

#include "engine/tpar.h"
#include "messages.h"
#include "platform/clock.h"
#include "sandbox.h"

extern "C" void RAZU(PPar p);

namespace {

class DialupChannel {
public:
    DialupChannel() {
        platform::clock::set_virtual(10ull * 3600 * 1000);
        std::memset(&p_, 0, sizeof p_);
        p_.Etat_entree = Initial;
        p_.NumVoie = 3;
        p_.ParCount = 1;
        p_.ParStr[0].assign("R");
        RAZU(&p_);
        take_output();
        p_.Etat_entree = Retour;
    }

    bool finished() const { return p_.Etat_Sortie == Affiche_et_sors; }

    // One host cycle: at most 254 bytes go into I_Buffer per call, as the
    // host gives them; O_Buffer is sent and emptied after the call.
    void cycle(const std::string& from_peer, uint64_t advance_ms) {
        platform::clock::advance_ms(advance_ms);
        size_t at = 0;
        do {
            if (finished()) return;
            std::string piece = from_peer.substr(at, 254);
            std::memcpy(p_.I_Buffer, piece.data(), piece.size());
            p_.I_Buffer[piece.size()] = 0;
            RAZU(&p_);
            take_output();
            at += piece.size();
        } while (at < from_peer.size());
    }

    void drain() {
        for (int i = 0; i < 1200 && !finished(); ++i) cycle({}, 1000);
        FUZZ_CHECK(finished());
        FUZZ_CHECK(p_.ES_actives);
        fuzz::trace("dial-up receiving channel ended: " + p_.RegistreA.str());
    }

private:
    void take_output() {
        FUZZ_CHECK(std::memchr(p_.O_Buffer, 0, sizeof p_.O_Buffer) != nullptr);
        p_.O_Buffer[0] = 0;
    }

    TPar p_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::Sandbox box;
    static bool entered = chdir(box.in().c_str()) == 0;
    FUZZ_CHECK(entered);

    fuzz::Input in(data, size);
    uint8_t options = in.byte();
    char version = static_cast<char>('1' + (options & 3));
    uint32_t file_size = in.word();
    std::string name = in.bytes(in.byte());

    box.incomplete_copy = options & 4;
    box.prepare_in("");

    DialupChannel ch;
    ch.cycle(fuzz::opening_request(version), 10);
    ch.cycle(fuzz::file_header(name, file_size, 0x5A8E6000, true, version), 10);
    while (!in.empty() && !ch.finished()) {
        fuzz::Chunk c = fuzz::next_chunk(in);
        ch.cycle(c.bytes, c.advance_ms);
    }
    ch.drain();

    box.check_in();
    return 0;
}
