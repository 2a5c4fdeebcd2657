// The host's parameter record of a channel, passed by address to RAZU and
// RACC. Its layout is binary and shared with the host: every offset is part
// of the interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Length-prefixed string of at most N bytes (code page 437).
template <size_t N>
struct PStr {
    uint8_t len;
    uint8_t s[N];

    std::string str() const { return std::string(reinterpret_cast<const char*>(s), len); }
    void assign(const std::string& v) {
        len = static_cast<uint8_t>(v.size() < N ? v.size() : N);
        std::memcpy(s, v.data(), len);
    }
};

enum EtatCode : uint8_t {
    Initial = 0,
    Retour = 1,
    Sors = 2,
    Reviens = 3,
    Dors = 4,
    Affiche_et_sors = 5,
    Affiche_et_reviens = 6,
    Affiche_et_dors = 7,
};

#pragma pack(push, 1)
struct TPar {
    uint8_t Etat_entree;
    uint8_t Etat_Sortie;
    uint8_t NumCmd;
    uint8_t ES_actives;
    uint8_t NumVoie;
    PStr<255> RegistreA;
    uint8_t ParCount;
    PStr<255> ParStr[10];
    char I_Buffer[255];
    char O_Buffer[4096];
    uint32_t Unused;
};
#pragma pack(pop)

using PPar = TPar*;

static_assert(offsetof(TPar, Etat_entree) == 0);
static_assert(offsetof(TPar, Etat_Sortie) == 1);
static_assert(offsetof(TPar, NumCmd) == 2);
static_assert(offsetof(TPar, ES_actives) == 3);
static_assert(offsetof(TPar, NumVoie) == 4);
static_assert(offsetof(TPar, RegistreA) == 5);
static_assert(offsetof(TPar, ParCount) == 261);
static_assert(offsetof(TPar, ParStr) == 262);
static_assert(offsetof(TPar, I_Buffer) == 2822);
static_assert(offsetof(TPar, O_Buffer) == 3077);
static_assert(offsetof(TPar, Unused) == 7173);
static_assert(sizeof(TPar) == 7177);
