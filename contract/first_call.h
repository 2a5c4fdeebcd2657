// The host's record for the first call of a command, as every driver of
// the plug-ins fills it: the host, the test host, the benchmarks and the
// fuzz rigs.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "contract/tpar.h"

// Clears the record, then names the channel, register A (code page 437)
// and the command's parameters (at most 10; the plug-ins take the mode
// from the last one's first letter).
inline void fill_first_call(TPar& p, uint8_t voie, const std::string& registre_a,
                            const std::vector<std::string>& params) {
    constexpr size_t max_params = sizeof p.ParStr / sizeof p.ParStr[0];
    if (params.size() > max_params) throw std::length_error("a command has at most 10 parameters");
    std::memset(&p, 0, sizeof p);
    p.Etat_entree = Initial;
    p.NumVoie = voie;
    p.RegistreA.assign(registre_a);
    p.ParCount = static_cast<uint8_t>(params.size());
    for (size_t k = 0; k < params.size(); ++k) p.ParStr[k].assign(params[k]);
}
