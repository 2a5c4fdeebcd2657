#include "platform/fossil.h"

#include <algorithm>
#include <array>

#include "platform/screen.h"

namespace platform::fossil {
namespace {

constexpr uint8_t status_tx_empty = 0x60;
constexpr uint8_t status_time_out = 0x80;
constexpr uint8_t status_rx_ready = 0x01;
constexpr uint8_t modem_always = 0x08;
constexpr uint8_t modem_carrier = 0x80;
constexpr uint8_t fossil_revision = 5;
constexpr uint8_t driver_revision = 1;

class Ring {
public:
    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == ring_size; }
    size_t size() const { return count_; }
    size_t free() const { return ring_size - count_; }
    void clear() { head_ = count_ = 0; }

    void push(uint8_t b) {
        bytes_[(head_ + count_) % ring_size] = b;
        ++count_;
    }
    // Queues as many of the n bytes as fit; returns how many.
    size_t push(const uint8_t* buf, size_t n) {
        const size_t taken = std::min(n, free());
        for (size_t done = 0; done < taken;) {
            const size_t tail = (head_ + count_) % ring_size;
            const size_t chunk = std::min(taken - done, ring_size - tail);
            std::copy_n(buf + done, chunk, &bytes_[tail]);
            count_ += chunk;
            done += chunk;
        }
        return taken;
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
    uint64_t refused = 0;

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
        if (p->tx.full()) p->pump();
        if (p->tx.full()) {
            status |= status_time_out;
            ++p->refused;
        } else {
            p->tx.push(r.al());
        }
    }
    r.set_ah(status);
}

// A port without a line swallows the block, as 01h swallows a byte.
void write_block(Port* p, Regs& r) {
    if (p && p->line) {
        const size_t taken = p->tx.push(static_cast<const uint8_t*>(r.es_di), r.cx);
        p->refused += r.cx - taken;
        r.ax = static_cast<uint16_t>(taken);
    } else {
        r.ax = r.cx;
    }
}

void put_word(uint8_t* at, size_t value) {
    at[0] = static_cast<uint8_t>(value & 0xFF);
    at[1] = static_cast<uint8_t>(value >> 8);
}

static_assert(ring_size <= 0xFFFF, "the driver information gives ring sizes in words");

void report_info(Port* p, Regs& r) {
    if (!p) {
        r.ax = 0;
        return;
    }
    std::array<uint8_t, info_size> info{};
    put_word(&info[0], info_size);
    info[2] = fossil_revision;
    info[3] = driver_revision;
    put_word(&info[8], ring_size);
    put_word(&info[10], p->rx.free());
    put_word(&info[12], ring_size);
    put_word(&info[14], p->tx.free());
    info[16] = static_cast<uint8_t>(screen::cols);
    info[17] = static_cast<uint8_t>(screen::rows);
    const uint16_t filled = std::min(r.cx, info_size);
    std::copy_n(info.begin(), filled, static_cast<uint8_t*>(r.es_di));
    r.ax = filled;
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
        case 0x19: write_block(p, r); break;
        case 0x1B: report_info(p, r); break;
        case 0x20: read_waiting(p, r); break;
        default: r.ax = 0; break;
    }
}

void attach(uint16_t port, std::shared_ptr<Line> line) {
    Port* p = port_of(port);
    if (!p) return;
    p->line = std::move(line);
    p->rx.clear();
    p->tx.clear();
    p->refused = 0;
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

uint64_t tx_refused(uint16_t port) {
    Port* p = port_of(port);
    return p ? p->refused : 0;
}

void reset() {
    for (uint16_t n = 0; n < max_ports; ++n) detach(n);
}

}  // namespace platform::fossil
