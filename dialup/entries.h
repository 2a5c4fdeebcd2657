// The entries the dial-up plug-in exports.
#pragma once

#include "engine/tpar.h"

extern "C" {
void RAZU(PPar P);
void RACC(PPar P);
void WEP(void);
}
