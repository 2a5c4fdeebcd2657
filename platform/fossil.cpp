/*
 * Answers per-byte driver calls from a fixed table of ports, each holding a receive ring, a
 * transmit ring and a shared line. service() takes the function from AH and the port from DX and
 * works on the rings, while the pump functions carry bytes between rings and lines. attach() must
 * bind a line before bytes can move, and it empties both rings. A port number out of range becomes
 * a null pointer in port_of(), which its callers test.
 */
#include "platform/fossil.h"

#include <algorithm>
#include <array>

namespace platform::fossil {
namespace {

constexpr uint8_t status_tx_empty = 0x60;
constexpr uint8_t status_time_out = 0x80;
constexpr uint8_t status_rx_ready = 0x01;
constexpr uint8_t modem_always = 0x08;
constexpr uint8_t modem_carrier = 0x80;

class Ring {
public:
    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == ring_size; }
    size_t size() const { return count_; }
    void clear() { head_ = count_ = 0; }

    // Has no room check: a push into a full ring would overwrite the oldest byte and take count_
    // past ring_size, so the caller tests full() first.
    void push(uint8_t b) {
        bytes_[(head_ + count_) % ring_size] = b;
        ++count_;
    }
    uint8_t pop() {
        const uint8_t b = bytes_[head_];
        head_ = (head_ + 1) % ring_size;
        --count_;
        return b;
    }

    // Hands the waiting bytes to the line, keeping what it refuses.
    void drain_to(Line& line) {
        while (count_ > 0) {
            // A chunk stops at the end of the array, so bytes that wrap need two writes: with
            // head_ at 16380 and 10 bytes waiting, 4 go first and then 6 from index 0.
            const size_t chunk = std::min(count_, ring_size - head_);
            const size_t taken = std::min(line.write(&bytes_[head_], chunk), chunk);
            head_ = (head_ + taken) % ring_size;
            count_ -= taken;
            if (taken < chunk) return;
        }
    }

    // Takes from the line as many bytes as fit.
    void fill_from(Line& line) {
        while (count_ < ring_size) {
            const size_t tail = (head_ + count_) % ring_size;
            const size_t room = std::min(ring_size - count_, ring_size - tail);
            const size_t got = std::min(line.read(&bytes_[tail], room), room);
            count_ += got;
            // A short read means the line has no more for now, so the loop ends instead of
            // spinning.
            if (got < room) return;
        }
    }

private:
    std::array<uint8_t, ring_size> bytes_{};
    size_t head_ = 0;
    size_t count_ = 0;
};

struct Port {
    Ring rx, tx;
    std::shared_ptr<Line> line;

    void pump() {
        if (!line) return;
        tx.drain_to(*line);
        rx.fill_from(*line);
    }
};

// Never destroyed: a plug-in unloading at exit may still call the driver.
std::array<Port, max_ports>& ports() {
    static auto& p = *new std::array<Port, max_ports>;
    return p;
}

Port* port_of(uint16_t n) { return n < max_ports ? &ports()[n] : nullptr; }

void transmit(Port* p, Regs& r) {
    uint8_t status = status_tx_empty;
    if (p && p->line) {
        // A full ring gets one pump to make room. If the line still refuses, the byte is dropped
        // and AH becomes 0xE0; the call does not wait.
        if (p->tx.full()) p->pump();
        if (p->tx.full())
            status |= status_time_out;
        else
            p->tx.push(r.al());
    }
    r.set_ah(status);
}

void report_status(Port* p, Regs& r) {
    const bool waiting = p && !p->rx.empty();
    const bool carrier = p && p->line && p->line->carrier();
    r.set_ah(static_cast<uint8_t>(status_tx_empty | (waiting ? status_rx_ready : 0)));
    r.set_al(static_cast<uint8_t>(modem_always | (carrier ? modem_carrier : 0)));
}

void read_waiting(Port* p, Regs& r) {
    if (p && !p->rx.empty()) {
        r.set_al(p->rx.pop());
        r.set_ah(0);
    } else {
        r.set_ah(0xFF);
    }
}

}  // namespace

void service(Regs& r) {
    Port* p = port_of(r.dx);
    switch (r.ah()) {
        case 0x01: transmit(p, r); break;
        case 0x03: report_status(p, r); break;
        case 0x20: read_waiting(p, r); break;
        default: r.ax = 0; break;
    }
}

void attach(uint16_t port, std::shared_ptr<Line> line) {
    Port* p = port_of(port);
    if (!p) return;
    p->line = std::move(line);
    // Bytes left from the previous line must not reach the new one.
    p->rx.clear();
    p->tx.clear();
}

void detach(uint16_t port) { attach(port, nullptr); }

std::shared_ptr<Line> line_of(uint16_t port) {
    Port* p = port_of(port);
    return p ? p->line : nullptr;
}

void pump() {
    for (Port& p : ports()) p.pump();
}

void pump(uint16_t port, bool read) {
    Port* p = port_of(port);
    if (!p || !p->line) return;
    p->tx.drain_to(*p->line);
    if (read) p->rx.fill_from(*p->line);
}

size_t rx_waiting(uint16_t port) {
    Port* p = port_of(port);
    return p ? p->rx.size() : 0;
}

size_t tx_waiting(uint16_t port) {
    Port* p = port_of(port);
    return p ? p->tx.size() : 0;
}

void reset() {
    for (uint16_t n = 0; n < max_ports; ++n) detach(n);
}

}  // namespace platform::fossil
