#include "dialup/pacing.h"

#include <algorithm>

namespace dialup {

size_t Pacer::room(size_t free, uint64_t next) {
    went_back(next - 1);
    while (!confirmed_.empty() && confirmed_.back().first - confirmed_.front().first > pace_ms) {
        recent_ -= confirmed_.front().second;
        confirmed_.pop_front();
    }
    return out_.size() < 2 || in_flight_ < recent_ ? free : 0;
}

void Pacer::sent(uint64_t k, uint64_t now_ms) {
    went_back(k - 1);
    out_.push_back({k, 0, now_ms, k <= highest_});
    highest_ = std::max(highest_, k);
    ++new_;
}

void Pacer::after(size_t bytes, uint64_t confirmed, uint64_t now_ms) {
    // This call's bytes go to its blocks; a digest or an end alone to the
    // last block sent.
    if (new_ > 0) {
        const uint64_t each = bytes / new_;
        for (size_t i = out_.size() - new_; i < out_.size(); ++i) out_[i].bytes = each;
        out_.back().bytes += bytes - each * new_;
    } else if (!out_.empty()) {
        out_.back().bytes += bytes;
    }
    if (!out_.empty()) in_flight_ += bytes;
    if (bytes > 0) last_out_ms_ = now_ms;
    new_ = 0;
    while (!out_.empty() && out_.front().block <= confirmed) {
        const uint64_t delay = now_ms - out_.front().sent_ms;
        if (!out_.front().again) delay_ms_ = delay_ms_ == 0 ? std::max<uint64_t>(delay, 1) : (7 * delay_ms_ + delay) / 8;
        confirmed_.emplace_back(now_ms, out_.front().bytes);
        recent_ += out_.front().bytes;
        in_flight_ -= out_.front().bytes;
        out_.pop_front();
    }
}

bool Pacer::output_left(uint64_t now_ms) const {
    return now_ms - last_out_ms_ >= (delay_ms_ == 0 ? first_delay_ms : delay_ms_);
}

void Pacer::went_back(uint64_t k) {
    while (!out_.empty() && out_.back().block > k) {
        in_flight_ -= out_.back().bytes;
        if (new_ > 0) --new_;
        out_.pop_back();
    }
}

}  // namespace dialup
