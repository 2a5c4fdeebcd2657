// The entries a plug-in exports, with C linkage, as the host looks them up
// by name: RAZU (both variants), RACC (dial-up only) and WEP (both).
#pragma once

#include <type_traits>

#include "contract/tpar.h"

extern "C" {
// One call of a command on the channel TPar.NumVoie.
void RAZU(PPar p);
// The dial-up variant's hang-up command.
void RACC(PPar p);
// Called before the library is unloaded.
void WEP(void);

using RazuEntry = void (*)(PPar);
using WepEntry = void (*)();
}

static_assert(std::is_same_v<decltype(&RAZU), RazuEntry>);
static_assert(std::is_same_v<decltype(&RACC), RazuEntry>);
static_assert(std::is_same_v<decltype(&WEP), WepEntry>);
