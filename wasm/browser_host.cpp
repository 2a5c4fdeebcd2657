// The browser host of one line-shunt channel: what razu does for a
// channel, done inside the transfer page. It fills the channel's TPar,
// calls RAZU once per cycle while the engine asks for it, and carries the
// FOSSIL port's bytes from and to the page's websocket (the page hands
// them in and takes them out); files live in the in-memory file system,
// mapped to DOS drives as razu maps Linux directories; the clock is the
// browser's. The page's JavaScript moves bytes, files and progress only.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "contract/entries.h"
#include "contract/first_call.h"
#include "platform/console.h"
#include "platform/dosfile.h"
#include "platform/fossil.h"
#include "platform/keyboard.h"
#include "platform/line.h"
#include "protocol/naming.h"
#include "status/status.h"

namespace {

namespace fs = std::filesystem;
namespace dos = platform::dos;

// The channel and port of wasm/zodida.cfg.
constexpr uint8_t channel_number = 1;
constexpr uint16_t driver_port = 0;
// Files to send, the batch's list file, and received files; as drives D:,
// E: and F: of the DOS layer.
constexpr const char* outbox = "/outbox";
constexpr const char* listbox = "/list";
constexpr const char* inbox = "/inbox";
constexpr const char* list_file = "E:\\LOT.LST";
// A batch names at most 11 files; the plug-ins keep 79 characters of a
// name, 3 of them for "D:\".
constexpr size_t max_batch = 11;
constexpr size_t max_name = 76;

// The page's websocket as a line: bytes the page handed in wait here for
// the driver; bytes the driver sent wait for the page to take them.
class PageLine : public platform::Line {
public:
    size_t read(uint8_t* buf, size_t n) override {
        const size_t k = std::min(n, in_.size() - in_at_);
        std::memcpy(buf, in_.data() + in_at_, k);
        in_at_ += k;
        if (in_at_ == in_.size()) {
            in_.clear();
            in_at_ = 0;
        }
        return k;
    }
    size_t write(const uint8_t* buf, size_t n) override {
        out_.insert(out_.end(), buf, buf + n);
        bytes_out_ += n;
        return n;
    }
    bool carrier() const override { return carrier_; }
    void hangup() override { carrier_ = false; }
    std::string describe() const override { return "page websocket"; }

    void hand_in(const uint8_t* buf, size_t n) {
        in_.insert(in_.end(), buf, buf + n);
        bytes_in_ += n;
    }
    uint64_t bytes_in() const { return bytes_in_; }
    uint64_t bytes_out() const { return bytes_out_; }
    std::vector<uint8_t>& output() { return out_; }
    void connect() {
        carrier_ = true;
        in_.clear();
        in_at_ = 0;
        out_.clear();
    }

private:
    std::vector<uint8_t> in_, out_;
    size_t in_at_ = 0;
    uint64_t bytes_in_ = 0, bytes_out_ = 0;
    bool carrier_ = false;
};

struct Channel {
    std::shared_ptr<PageLine> line = std::make_shared<PageLine>();
    TPar par{};
    bool running = false;
    bool first_call = false;
    std::string text;  // RegistreA after the last call, code page 437
    std::vector<std::string> completions;
    std::string scratch;  // the last answer handed to the page
    uint64_t moved = 0;   // line and file bytes at the end of the last cycle
};

uint64_t bytes_moved(PageLine& line) {
    return line.bytes_in() + line.bytes_out() + dos::bytes_read() + dos::bytes_written();
}

Channel& channel() {
    static Channel c;
    return c;
}

void make_directory(const char* path) {
    std::error_code ec;
    fs::create_directories(path, ec);
}

void empty_directory(const char* path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    make_directory(path);
}

void install_drives() {
    make_directory(outbox);
    make_directory(listbox);
    make_directory(inbox);
    dos::map_drive('D', outbox);
    dos::map_drive('E', listbox);
    dos::map_drive('F', inbox);
}

bool write_text(const std::string& path, const std::string& text) {
    dos::Handle h = dos::no_handle;
    if (dos::create(path, h) != dos::ok) return false;
    size_t written = 0;
    const bool whole = dos::write(h, text.data(), text.size(), written) == dos::ok && written == text.size();
    return dos::close(h) == dos::ok && whole;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        if (end > at) lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The batch's list file: the names, one unused line, then each name's
// directory.
std::string list_of(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += n + "\r\n";
    text += "-\r\n";
    for (size_t i = 0; i < names.size(); ++i) text += "D:\\\r\n";
    return text;
}

void start(const std::string& mode, const std::string& registre) {
    Channel& c = channel();
    fill_first_call(c.par, channel_number, registre, {mode});
    c.running = true;
    c.first_call = true;
    c.text.clear();
    c.completions.clear();
    c.line->connect();
    platform::fossil::attach(driver_port, c.line);
}

// The host reads the keyboard every cycle, as razu's console does: the
// line shunt sees the abort keys on their way through int 16h.
void poll_keyboard() {
    uint16_t key = 0;
    platform::keyboard::read_through_interrupt(key);
}

void call_engine(Channel& c) {
    c.par.Etat_entree = c.first_call ? Initial : Retour;
    c.first_call = false;
    RAZU(&c.par);
    const status::Call call = status::read_call(c.par);
    const std::string t = c.par.RegistreA.str();
    if (t != c.text && call.event.completes()) c.completions.push_back(t);
    c.text = t;
    if (call.exit != status::Exit::goes_on) c.running = false;
}

const char* hand_out(std::string text) {
    Channel& c = channel();
    c.scratch = std::move(text);
    return c.scratch.c_str();
}

}  // namespace

extern "C" {

// A DOS name the engine sends as it is, for a file the user picked:
// blanks, control bytes, wildcards, the characters DOS keeps for paths and
// characters outside code page 437 become "_", letters are upper-cased as
// the engine does it, and the name is cut to what the plug-ins keep. UTF-8.
EMSCRIPTEN_KEEPALIVE const char* razu_outbox_name(const char* picked) {
    std::string cp437 = platform::console::utf8_to_cp437(picked);
    for (char& ch : cp437) {
        const auto b = static_cast<unsigned char>(ch);
        if (b <= 0x20 || b == 0x7F || std::strchr("\\/:*?\"<>|", ch)) ch = '_';
    }
    cp437 = protocol::trst(cp437);
    if (cp437.empty() || cp437 == "." || cp437 == "..") cp437 = "FILE";
    if (cp437.size() > max_name) cp437.erase(0, cp437.size() - max_name);
    return hand_out(platform::console::cp437_to_utf8(cp437));
}

EMSCRIPTEN_KEEPALIVE const char* razu_outbox() { return outbox; }
EMSCRIPTEN_KEEPALIVE const char* razu_inbox() { return inbox; }

// Empties the outbox before the page puts a new batch in it.
EMSCRIPTEN_KEEPALIVE void razu_clear_outbox() { empty_directory(outbox); }

// Starts sending the outbox files named one a line (UTF-8): one file, or
// a batch through a list file. 0 when started, else why not (UTF-8).
EMSCRIPTEN_KEEPALIVE const char* razu_send(const char* names_utf8) {
    std::vector<std::string> names;
    for (const auto& n : split_lines(names_utf8)) names.push_back(platform::console::utf8_to_cp437(n));
    if (names.empty()) return "no file to send";
    if (names.size() > max_batch) return "a batch holds at most 11 files";
    if (names.size() == 1) {
        start("E", "D:\\" + names.front());
        return nullptr;
    }
    if (!write_text(list_file, list_of(names))) return "the batch's list file cannot be written";
    start("L", list_file);
    return nullptr;
}

// Starts receiving into the inbox.
EMSCRIPTEN_KEEPALIVE void razu_receive() { start("R", "F:\\"); }

// Bytes that came from the websocket.
EMSCRIPTEN_KEEPALIVE void razu_line_in(const uint8_t* bytes, size_t n) { channel().line->hand_in(bytes, n); }

// The bytes for the websocket: their count, then their address; the page
// sends them and calls razu_line_sent.
EMSCRIPTEN_KEEPALIVE size_t razu_line_out_size() { return channel().line->output().size(); }
EMSCRIPTEN_KEEPALIVE const uint8_t* razu_line_out() { return channel().line->output().data(); }
EMSCRIPTEN_KEEPALIVE void razu_line_sent() { channel().line->output().clear(); }

// The websocket closed: the carrier drops.
EMSCRIPTEN_KEEPALIVE void razu_line_drop() { channel().line->hangup(); }

// Escape on the console: the engine ends the transfer at its next call.
EMSCRIPTEN_KEEPALIVE void razu_abort() { platform::keyboard::push(0x01, platform::keyboard::char_escape); }

// One host cycle: 0 once the command has ended; while it runs, 2 when
// bytes moved (on the line or in files) since the last cycle, else 1 (the
// page may then wait for the websocket or a while).
EMSCRIPTEN_KEEPALIVE int razu_cycle() {
    Channel& c = channel();
    if (!c.running) return 0;
    poll_keyboard();
    platform::fossil::pump(driver_port);
    call_engine(c);
    platform::fossil::pump(driver_port, false);
    const uint64_t now = bytes_moved(*c.line);
    const bool moved = now != c.moved;
    c.moved = now;
    if (!c.running) return 0;
    return moved ? 2 : 1;
}

// Whether the command's last text says its file (every file of a batch)
// went through.
EMSCRIPTEN_KEEPALIVE int razu_succeeded() { return status::read_status(channel().text).completes() ? 1 : 0; }

// The channel's status text (UTF-8).
EMSCRIPTEN_KEEPALIVE const char* razu_status() { return hand_out(platform::console::cp437_to_utf8(channel().text)); }

// The completion texts of this command so far, one a line (UTF-8).
EMSCRIPTEN_KEEPALIVE const char* razu_completions() {
    std::string all;
    for (const auto& t : channel().completions) all += platform::console::cp437_to_utf8(t) + "\n";
    return hand_out(all);
}

// File bytes the engine has read and written so far (progress), each
// place of a file once: a block sent again is no progress.
EMSCRIPTEN_KEEPALIVE double razu_file_bytes_read() { return static_cast<double>(dos::new_bytes_read()); }
EMSCRIPTEN_KEEPALIVE double razu_file_bytes_written() { return static_cast<double>(dos::new_bytes_written()); }

// The inbox files the engine has marked complete (no attribute left),
// "NAME\tSIZE" one a line (UTF-8); incomplete copies stay for a resume.
EMSCRIPTEN_KEEPALIVE const char* razu_complete_files() {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(inbox, ec)) {
        if (!e.is_regular_file(ec)) continue;
        const std::string name = e.path().filename().string();
        uint16_t attr = 0;
        if (dos::get_attributes("F:\\" + platform::console::utf8_to_cp437(name), attr) != dos::ok || attr != 0)
            continue;
        all += name + "\t" + std::to_string(e.file_size(ec)) + "\n";
    }
    return hand_out(all);
}

}  // extern "C"

int main() {
    install_drives();
    platform::console::set_sink([](const std::string&) {});
    return 0;
}
