// The port table of the channels and the engine's line over the FOSSIL
// driver: each channel reaches its port through its port word.
#include <algorithm>
#include <array>
#include <vector>

#include "lineshunt/lineio.h"

namespace lineshunt {

// Zero until the configuration is read; a zero-initialised table needs no
// constructor, so the load-time start-up finds it ready.
uint16_t com[engine::max_channels + 1];
uint8_t ndata[engine::max_channels + 1];
char version_cap[engine::max_channels + 1];

void reset_line_tables() {
    for (int ch = 1; ch <= engine::max_channels; ++ch) {
        com[ch] = com_default;
        ndata[ch] = ndata_default;
        version_cap[ch] = no_version_cap;
    }
}

namespace {

// What the driver's output refuses stays in the channel's backlog and goes
// out before anything sent later, so no byte is lost or reordered.
class FossilLinePort final : public engine::LinePort {
public:
    uint8_t data_bits(uint8_t voie) const override { return ndata[voie]; }
    char max_version(uint8_t voie) const override { return version_cap[voie]; }
    void take(uint8_t voie) override {
        backlog_[voie].clear();
        shuntzel(voie);
    }
    // The transfer is over: its last output goes to the driver as far as
    // the driver takes it, and the rest ends with the transfer.
    void give_back(uint8_t voie) override {
        offer_backlog(voie);
        backlog_[voie].clear();
        validzel(voie);
    }
    bool abort_requested(uint8_t voie) const override { return (com[voie] & com_abort) != 0; }
    void receive(uint8_t voie, uint8_t* buf, uint16_t capacity, uint16_t& count) override {
        recbuf3(port_of(voie), buf, count, capacity);
    }
    void send(uint8_t voie, const uint8_t* buf, uint16_t count) override {
        std::vector<uint8_t>& held = backlog_[voie];
        if (!held.empty() && !offer_backlog(voie)) {
            held.insert(held.end(), buf, buf + count);
        } else if (count > 0) {
            const uint16_t taken = sendbuf3(port_of(voie), buf, count);
            held.assign(buf + taken, buf + count);
        }
    }
    uint16_t room(uint8_t voie) override {
        const size_t free = output_free(port_of(voie));
        const size_t held = backlog_[voie].size();
        return static_cast<uint16_t>(free > held ? free - held : 0);
    }
    bool carrier(uint8_t voie) override { return porteuse(port_of(voie)); }

private:
    // Hands the backlog to the driver as far as it takes it; true when
    // nothing is left.
    bool offer_backlog(uint8_t voie) {
        std::vector<uint8_t>& held = backlog_[voie];
        while (!held.empty()) {
            const auto n = static_cast<uint16_t>(std::min<size_t>(held.size(), UINT16_MAX));
            const uint16_t taken = sendbuf3(port_of(voie), held.data(), n);
            held.erase(held.begin(), held.begin() + taken);
            if (taken < n) return false;
        }
        return true;
    }

    std::array<std::vector<uint8_t>, engine::max_channels + 1> backlog_{};
};

FossilLinePort fossil_port;

}  // namespace

engine::LinePort& fossil_line_port() { return fossil_port; }

}  // namespace lineshunt
