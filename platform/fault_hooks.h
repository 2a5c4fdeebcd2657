// Where the file services ask whether a test has switched a fault on. Only
// the test build of the platform library (RAZU_FAULT_SWITCHES, with
// faults.cpp) has the switches; in the shipped build every answer is "no
// fault" and compiles away.
#pragma once

#include <cstdint>
#include <optional>

namespace platform::dos::fault {

#ifdef RAZU_FAULT_SWITCHES
// Counts a write; true when it is to fail with disk_full.
bool write_fails();
std::optional<uint64_t> free_space_figure();
bool xattrs_refused();
#else
constexpr bool write_fails() { return false; }
constexpr std::optional<uint64_t> free_space_figure() { return std::nullopt; }
constexpr bool xattrs_refused() { return false; }
#endif

}  // namespace platform::dos::fault
