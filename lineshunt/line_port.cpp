// The port table of the channels and the engine's line over the FOSSIL
// driver: each channel reaches its port through its port word.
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

class FossilLinePort final : public engine::LinePort {
public:
    uint8_t data_bits(uint8_t voie) const override { return ndata[voie]; }
    char max_version(uint8_t voie) const override { return version_cap[voie]; }
    void take(uint8_t voie) override { shuntzel(voie); }
    void give_back(uint8_t voie) override { validzel(voie); }
    bool abort_requested(uint8_t voie) const override { return (com[voie] & com_abort) != 0; }
    void receive(uint8_t voie, uint8_t* buf, uint16_t capacity, uint16_t& count) override {
        recbuf3(port_of(voie), buf, count, capacity);
    }
    void send(uint8_t voie, const uint8_t* buf, uint16_t count) override {
        sendbuf3(port_of(voie), buf, count);
    }
    bool carrier(uint8_t voie) override { return porteuse(port_of(voie)); }
};

FossilLinePort fossil_port;

}  // namespace

engine::LinePort& fossil_line_port() { return fossil_port; }

}  // namespace lineshunt
