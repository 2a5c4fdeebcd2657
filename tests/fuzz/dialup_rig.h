// Drives one channel of the dial-up variant as the host does: bytes from
// the line into I_Buffer (at most 254 a call), RAZU, O_Buffer sent and
// emptied, on the platform's virtual clock. On an 8-bit line it is told so
// as razu tells it ("DATA=8").
#pragma once

#include <cstring>
#include <string>

#include "contract/entries.h"
#include "contract/first_call.h"
#include "fuzz_input.h"
#include "platform/clock.h"

namespace fuzz {

class DialupChannel {
public:
    DialupChannel(char mode, const std::string& registreA, bool eight_bits = false)
        : descriptors_(open_descriptors()) {
        platform::clock::set_virtual(10ull * 3600 * 1000);
        const std::string letter(1, mode);
        fill_first_call(p_, 3, registreA,
                        eight_bits ? std::vector<std::string>{"DATA=8", letter} : std::vector<std::string>{letter});
        RAZU(&p_);
        take_output();
        p_.Etat_entree = Retour;
    }

    bool finished() const { return p_.Etat_Sortie == Affiche_et_sors; }
    std::string status() const { return p_.RegistreA.str(); }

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
        if (open_descriptors() != descriptors_) list_descriptors();
        FUZZ_CHECK(open_descriptors() == descriptors_);
        trace("dial-up channel ended: " + p_.RegistreA.str());
    }

private:
    void take_output() {
        FUZZ_CHECK(std::memchr(p_.O_Buffer, 0, sizeof p_.O_Buffer) != nullptr);
        p_.O_Buffer[0] = 0;
    }

    size_t descriptors_;
    TPar p_;
};

}  // namespace fuzz

