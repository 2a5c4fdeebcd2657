// Fault switches of the file services, for tests. They exist only in the
// test build of the platform library (target razuplatform_faults); the
// shipped library has none of them.
#pragma once

#include <cstdint>

namespace platform::dos {

// The n-th following write (counted from 1) and every later one fail with
// disk_full.
void fail_writes_after(uint64_t n);
// free_space reports this figure instead of the real one.
void report_free_space(uint64_t bytes);
// Behaves as on a file system that refuses extended attributes.
void refuse_extended_attributes(bool on);
void clear_faults();

}  // namespace platform::dos
