// A stand-in for the dial-up plug-in that checks what the host must do
// with the buffers: I_Buffer never above 254 bytes, O_Buffer emptied after
// every call that asked for it to be sent. It echoes what it receives and
// ends once it has had as many bytes as register A named at the start.
#include <cstdlib>
#include <cstring>
#include <string>

#include "contract/entries.h"

namespace {

struct Channel {
    size_t expected = 0;
    std::string received;
};
Channel channels[33];

void end(TPar* p, const std::string& text) {
    p->RegistreA.assign(text);
    p->Etat_Sortie = Affiche_et_sors;
    p->ES_actives = 1;
}

void append(TPar* p, const std::string& s) {
    const size_t used = ::strnlen(p->O_Buffer, sizeof p->O_Buffer);
    if (used + s.size() >= sizeof p->O_Buffer) return end(p, "O_Buffer overflow");
    std::memcpy(p->O_Buffer + used, s.data(), s.size());
    p->O_Buffer[used + s.size()] = 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void RAZU(TPar* p) {
    Channel& c = channels[p->NumVoie];
    p->Etat_Sortie = Affiche_et_reviens;
    if (p->Etat_entree == Initial) {
        c = Channel{};
        c.expected = std::strtoul(p->RegistreA.str().c_str(), nullptr, 10);
        p->O_Buffer[0] = 0;
        append(p, "HELLO");
        p->RegistreA.assign("started");
        return;
    }
    p->RegistreA.assign("");
    if (p->O_Buffer[0] != 0) return end(p, "O_Buffer not emptied");
    const size_t n = ::strnlen(p->I_Buffer, sizeof p->I_Buffer);
    if (n > 254) return end(p, "I_Buffer overfull");
    c.received.append(p->I_Buffer, n);
    append(p, std::string(p->I_Buffer, n));
    p->I_Buffer[0] = 0;
    if (c.received.size() >= c.expected) end(p, " X.TXT envoy\x82");
}

extern "C" __attribute__((visibility("default"))) void RACC(TPar* p) { end(p, ""); }
extern "C" __attribute__((visibility("default"))) void WEP() {}
