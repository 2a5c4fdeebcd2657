// Records real traffic between a sending and a receiving channel of the
// line-shunt variant (one library, two FOSSIL ports joined by an in-process
// line) and writes it as seeds: what the receiver answered, cycle by cycle,
// for the sending targets; what the sender sent after its file header for
// the receiving targets.
//   fuzz_record_seeds <corpus directory>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lineshunt_rig.h"
#include "messages.h"
#include "sandbox.h"

namespace {

namespace fs = std::filesystem;

// A line end that keeps a copy of what its channel sends in this cycle.
class RecordingLine : public platform::Line {
public:
    explicit RecordingLine(std::shared_ptr<platform::Line> inner) : inner_(std::move(inner)) {}
    size_t read(uint8_t* buf, size_t n) override { return inner_->read(buf, n); }
    size_t write(const uint8_t* buf, size_t n) override {
        size_t done = inner_->write(buf, n);
        cycle_.append(reinterpret_cast<const char*>(buf), done);
        return done;
    }
    bool carrier() const override { return inner_->carrier(); }
    void hangup() override { inner_->hangup(); }
    std::string describe() const override { return "recording " + inner_->describe(); }
    std::string take() { return std::exchange(cycle_, {}); }

private:
    std::shared_ptr<platform::Line> inner_;
    std::string cycle_;
};

struct Recording {
    std::vector<std::string> sent, answered;  // per host cycle
    std::string status;
};

void first_call(TPar& p, uint8_t voie, char mode, const std::string& registreA) {
    fill_first_call(p, voie, registreA, {std::string(1, mode)});
    RAZU(&p);
    p.Etat_entree = Retour;
}

// Channel 1 (7 data bits) or 2 (8) sends `name`; channel 3 receives it.
Recording record(fuzz::Sandbox& box, uint8_t tx_voie, const std::string& name) {
    box.clear_in();
    platform::clock::set_virtual(10ull * 3600 * 1000);
    platform::fossil::reset();
    auto pair = lines::make_loop_pair();
    auto tx_line = std::make_shared<RecordingLine>(pair->a());
    auto rx_line = std::make_shared<RecordingLine>(pair->b());
    platform::fossil::attach(lineshunt::port_of(tx_voie), tx_line);
    platform::fossil::attach(lineshunt::port_of(3), rx_line);
    lineshunt::ndata[3] = lineshunt::ndata[tx_voie];
    TPar rx, tx;
    first_call(rx, 3, 'R', "IN");
    first_call(tx, tx_voie, 'E', name);
    Recording r;
    for (int cycle = 0; cycle < 100000 && (tx.Etat_Sortie != Sors || rx.Etat_Sortie != Sors); ++cycle) {
        platform::clock::advance_ms(10);
        platform::fossil::pump();
        if (tx.Etat_Sortie != Sors) RAZU(&tx);
        if (rx.Etat_Sortie != Sors) RAZU(&rx);
        platform::fossil::pump();
        r.sent.push_back(tx_line->take());
        r.answered.push_back(rx_line->take());
    }
    r.status = tx.RegistreA.str();
    return r;
}

// The cycles of one direction as chunks, a quiet cycle being an empty one.
std::string chunks(const std::vector<std::string>& cycles, size_t from = 0) {
    std::string out;
    for (size_t i = from; i < cycles.size(); ++i) out += fuzz::chunk(cycles[i]);
    return out;
}

// The first cycle after the one that carried the file header (SOH).
size_t after_header(const std::vector<std::string>& sent) {
    for (size_t i = 0; i < sent.size(); ++i)
        if (!sent[i].empty() && sent[i][0] == '\x01') return i + 1;
    return sent.size();
}

void write_seed(const fs::path& dir, const std::string& name, const std::string& bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const fs::path corpus = fs::absolute(argv[1]);
    fuzz::Sandbox box;
    fuzz::load_lineshunt(box);
    box.write_files_to_send();
    int written = 0;
    for (size_t size : fuzz::Sandbox::send_sizes) {
        for (uint8_t voie : {1, 2}) {
            Recording r = record(box, voie, fuzz::Sandbox::send_name(size));
            const char version = voie == 2 ? '4' : '3';
            if (fuzz::read_file(box.in() / fuzz::Sandbox::send_name(size)) != fuzz::Sandbox::send_content(size)) {
                std::fprintf(stderr, "transfer of %zu bytes at version %c failed: %s\n", size, version,
                             r.status.c_str());
                return 1;
            }
            size_t index = 0;
            while (fuzz::Sandbox::send_sizes[index] != size) ++index;
            const std::string tag = "recorded-" + std::to_string(size) + "-v" + version;
            // Sending targets: options pick the file (bits 1-2) and, on the
            // line shunt, the channel (bit 0).
            const auto options = static_cast<char>(index << 1 | (voie == 2 ? 1 : 0));
            write_seed(corpus / "lineshunt_send", tag, std::string(1, options) + chunks(r.answered));
            if (version == '3')
                write_seed(corpus / "dialup_send", tag, std::string(1, options) + chunks(r.answered));
            // Receiving target: options give the version (bits 0-1), then the
            // announced size; the target sends its own opening and header.
            std::string rx = std::string(1, static_cast<char>(version - '1'));
            rx += static_cast<char>(size & 0xFF);
            rx += static_cast<char>(size >> 8);
            write_seed(corpus / "lineshunt_receive", tag, rx + chunks(r.sent, after_header(r.sent)));
            written += version == '3' ? 3 : 2;
        }
    }
    std::printf("%d recorded seeds written to %s\n", written, corpus.c_str());
    return 0;
}
