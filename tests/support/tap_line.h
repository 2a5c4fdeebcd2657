// A line endpoint wrapper that counts, and on request records, the bytes a
// channel sends and receives, so tests can measure and inspect the traffic.
// Everything else is the inner line's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/line.h"

namespace testhost {

class TapLine : public platform::Line {
public:
    // The tap shares ownership, so the inner line lives at least as long as the tap does. It must
    // not be null, because the overrides call through it without a check.
    explicit TapLine(std::shared_ptr<platform::Line> inner) : inner_(std::move(inner)) {}

    size_t read(uint8_t* buf, size_t n) override;
    size_t write(const uint8_t* buf, size_t n) override;
    bool carrier() const override { return inner_->carrier(); }
    void hangup() override { inner_->hangup(); }
    bool hangup_done() override { return inner_->hangup_done(); }
    int fd() const override { return inner_->fd(); }
    int write_fd() const override { return inner_->write_fd(); }
    void turn_away_callers() override { inner_->turn_away_callers(); }
    int turn_away_fd() const override { return inner_->turn_away_fd(); }
    size_t output_queued() const override { return inner_->output_queued(); }
    bool awaiting_caller() const override { return inner_->awaiting_caller(); }
    void answer() override { inner_->answer(); }
    uint64_t callers_taken() const override { return inner_->callers_taken(); }
    bool moves_in_calls() const override { return inner_->moves_in_calls(); }
    // Host::launch_pending() uses this text as the channel's address.
    std::string describe() const override { return "tap:" + inner_->describe(); }

    // Counts run from construction, whether or not recording is on. Host::set_line() makes a new
    // tap, so they start again at zero there.
    uint64_t bytes_in() const { return in_; }
    uint64_t bytes_out() const { return out_; }
    // Switching off keeps what was recorded, and switching on again appends to it, so bytes that
    // passed in between are left out without a mark.
    void set_recording(bool on) { recording_ = on; }
    const std::string& sent() const { return sent_; }
    const std::string& received() const { return received_; }

private:
    std::shared_ptr<platform::Line> inner_;
    uint64_t in_ = 0, out_ = 0;
    bool recording_ = false;
    std::string sent_, received_;
};

}  // namespace testhost
