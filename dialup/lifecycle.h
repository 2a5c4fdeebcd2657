// Loading and unloading of the dial-up plug-in.
#pragma once

#include <cstdint>

namespace dialup {

// Announces the library on the server console.
void start_up();
// Says goodbye, once, and closes what transfers still hold.
void shut_down();

}  // namespace dialup
