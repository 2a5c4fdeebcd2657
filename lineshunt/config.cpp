// The host's line configuration "zodida.cfg": port number, data bits and
// version cap of each channel. Read once when the library loads.
#include <cstdlib>
#include <string>
#include <vector>

#include "lineshunt/lineio.h"
#include "platform/console.h"
#include "platform/dosfile.h"

namespace lineshunt {

namespace {

namespace dos = platform::dos;

// Plain constants: the reading runs while the library loads, possibly before
// the initialisers of this file's dynamic globals.
constexpr const char* config_name = "zodida.cfg";
constexpr const char* missing_config_line = "DLL VEDEDEVU : fichier ZODIDA.CFG introuvable";

std::string trim(const std::string& s) {
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// The text up to the first blank, removed from s (which is trimmed again);
// empty when s holds no blank.
std::string take_field(std::string& s) {
    const size_t blank = s.find(' ');
    if (blank == std::string::npos) return "";
    std::string field = s.substr(0, blank);
    s = trim(s.substr(blank));
    return field;
}

// A value is the first blank-delimited word after its key, so that several
// keys may share a line; anything but a decimal number up to 65535 is 0.
unsigned number_of(const std::string& value) {
    const std::string word = value.substr(0, value.find(' '));
    if (word.empty() || word.size() > 5) return 0;
    unsigned n = 0;
    for (char ch : word) {
        if (ch < '0' || ch > '9') return 0;
        n = n * 10 + static_cast<unsigned>(ch - '0');
    }
    return n <= 0xFFFF ? n : 0;
}

// The trimmed text after the key, or nothing when the line lacks the key.
bool value_after(const std::string& line, const std::string& key, std::string& value) {
    const size_t at = line.find(key);
    if (at == std::string::npos) return false;
    value = trim(line.substr(at + key.size()));
    return true;
}

struct Reading {
    unsigned counter = 0;  // channels described so far
    unsigned count = 1;    // channels configured
    unsigned port[engine::max_channels + 1] = {};
    bool described[engine::max_channels + 1] = {};

    bool current_in_table() const { return counter >= 1 && counter <= engine::max_channels; }
};

void read_channel(Reading& rd, std::string rest) {
    ++rd.counter;
    const std::string label = take_field(rest);
    take_field(rest);  // the host's word for the line, not used here
    if (!rd.current_in_table()) return;
    if (label == "FOND") ndata[rd.counter] = 0;
    rd.port[rd.counter] = number_of(rest);
    rd.described[rd.counter] = true;
}

// A version 1 to 5 caps the channel; anything else, a malformed value
// too, is no cap.
char version_cap_of(const std::string& value) {
    const unsigned version = number_of(value);
    return version >= 1 && version <= 5 ? static_cast<char>('0' + version) : no_version_cap;
}

// Parity ("PARITE=") and stop bits ("STOP=") are the host's settings for
// the line; the transfer does not depend on them.
void read_line(Reading& rd, const std::string& line) {
    std::string value;
    if (value_after(line, "NOMBRE=", value)) rd.count = number_of(value);
    if (value_after(line, "VOIE=", value)) read_channel(rd, value);
    if (value_after(line, "DATA=", value) && rd.current_in_table()) {
        const unsigned bits = number_of(value);
        ndata[rd.counter] = static_cast<uint8_t>(bits <= 0xFF ? bits : 0);
    }
    if (value_after(line, "VERSION=", value) && rd.current_in_table()) version_cap[rd.counter] = version_cap_of(value);
}

// Lines end with CR LF, LF or CR.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch == '\r' || ch == '\n') {
            lines.push_back(line);
            line.clear();
            if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            line += ch;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

bool read_whole_file(const std::string& name, std::string& text) {
    dos::Handle h = dos::no_handle;
    if (dos::open(name, dos::OpenMode::read, h) != dos::ok) return false;
    char chunk[4096];
    size_t got = 0;
    // A read error ends the reading; what came before it counts.
    while (dos::read(h, chunk, sizeof chunk, got) == dos::ok && got > 0) text.append(chunk, got);
    dos::close(h);
    return true;
}

}  // namespace

bool read_line_config() {
    std::string text;
    if (!read_whole_file(config_name, text)) return false;
    reset_line_tables();
    Reading rd;
    for (const std::string& line : split_lines(text)) {
        read_line(rd, line);
        if (rd.counter > rd.count || rd.counter > engine::max_channels) break;
    }
    const unsigned last = rd.count < engine::max_channels ? rd.count : engine::max_channels;
    for (unsigned ch = 1; ch <= last; ++ch)
        if (rd.described[ch]) com[ch] = static_cast<uint16_t>((rd.port[ch] - 1) & 0xFF);
    return true;
}

void comextract() {
    if (read_line_config()) return;
    platform::console::write_line(missing_config_line);
    std::exit(5);
}

}  // namespace lineshunt
