/*
 * Passes reads and writes to the inner line, then counts, and while recording is on keeps, just
 * the bytes that line reports as moved.
 */
#include "tests/support/tap_line.h"

namespace testhost {

size_t TapLine::read(uint8_t* buf, size_t n) {
    size_t got = inner_->read(buf, n);
    in_ += got;
    if (recording_) received_.append(reinterpret_cast<const char*>(buf), got);
    return got;
}

size_t TapLine::write(const uint8_t* buf, size_t n) {
    size_t put = inner_->write(buf, n);
    out_ += put;
    if (recording_) sent_.append(reinterpret_cast<const char*>(buf), put);
    return put;
}

}  // namespace testhost
