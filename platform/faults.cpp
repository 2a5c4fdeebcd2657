// The fault switches and the answers the file services read from them.
#include "platform/faults.h"

#include <mutex>

#include "platform/fault_hooks.h"

namespace platform::dos {
namespace {

// One process-wide set of switches: the setters write it and the fault:: queries read it, each
// holding lock for its whole body.
struct Faults {
    std::mutex lock;
    std::optional<uint64_t> fail_from_write;
    uint64_t writes_seen = 0;
    // Empty means no override, so a reported figure of 0 stays distinct from none.
    std::optional<uint64_t> free_space_figure;
    bool refuse_xattrs = false;
};

Faults& faults() {
    // Never deleted, so the mutex remains usable by code that runs during static destruction.
    static Faults& f = *new Faults;
    return f;
}

using Guard = std::lock_guard<std::mutex>;

}  // namespace

void fail_writes_after(uint64_t n) {
    Faults& f = faults();
    Guard guard(f.lock);
    f.fail_from_write = n;
    // Restarts the count so that n is relative to this call, not to earlier writes.
    f.writes_seen = 0;
}

void report_free_space(uint64_t bytes) {
    Faults& f = faults();
    Guard guard(f.lock);
    f.free_space_figure = bytes;
}

void refuse_extended_attributes(bool on) {
    Faults& f = faults();
    Guard guard(f.lock);
    f.refuse_xattrs = on;
}

void clear_faults() {
    Faults& f = faults();
    Guard guard(f.lock);
    f.fail_from_write.reset();
    f.writes_seen = 0;
    f.free_space_figure.reset();
    f.refuse_xattrs = false;
}

namespace fault {

bool write_fails() {
    Faults& f = faults();
    Guard guard(f.lock);
    ++f.writes_seen;
    // With n = 3, writes 1 and 2 pass and 3 onwards fail; 0 acts like 1.
    return f.fail_from_write && f.writes_seen >= *f.fail_from_write;
}

std::optional<uint64_t> free_space_figure() {
    Faults& f = faults();
    Guard guard(f.lock);
    return f.free_space_figure;
}

bool xattrs_refused() {
    Faults& f = faults();
    Guard guard(f.lock);
    return f.refuse_xattrs;
}

}  // namespace fault
}  // namespace platform::dos
