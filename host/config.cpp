#include "host/config.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <sstream>

#include "host/errors.h"
#include "lines/endpoints.h"
#include "platform/fossil.h"

namespace host {
namespace {

// Strips blanks only, not tabs; a text of nothing but blanks gives an empty string.
std::string trim(const std::string& s) {
    const size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// The plug-in reads a malformed number as 0.
long number_or_zero(const std::string& s) {
    long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be the number: "12" gives 12, while "12x", "" and a value too large for
    // long give 0.
    return (ec == std::errc() && end == s.data() + s.size()) ? v : 0;
}

// The text after a key, up to the next key of the line or its end.
std::string value_after(const std::string& line, size_t key_end) { return trim(line.substr(key_end)); }

// A number as the plug-in reads a value: its first blank-delimited word,
// a decimal number of at most five digits up to 65535; anything else is 0.
long plugin_number(const std::string& value) {
    const std::string word = value.substr(0, value.find(' '));
    if (word.empty() || word.size() > 5 || word.find_first_not_of("0123456789") != std::string::npos) return 0;
    const long n = number_or_zero(word);
    return n <= 0xFFFF ? n : 0;
}

// Cuts the first field off rest and returns it. When rest holds no blank it returns an empty
// string and leaves rest alone, so the last field is never consumed.
std::string first_field(std::string& rest) {
    const size_t blank = rest.find(' ');
    if (blank == std::string::npos) return {};
    std::string field = rest.substr(0, blank);
    rest = trim(rest.substr(blank));
    return field;
}

[[noreturn]] void bad(const std::string& file, int line_no, const std::string& what) {
    throw UsageError(file + ":" + std::to_string(line_no) + ": " + what);
}

// The plug-in reads a malformed DATA= as 0, a background channel that
// refuses every transfer: the host refuses it instead.
int data_bits(const std::string& file, int line_no, const std::string& value) {
    const long bits = plugin_number(value);
    const std::string word = value.substr(0, value.find(' '));
    if ((bits == 0 && word.find_first_not_of('0') != std::string::npos) || word.empty() ||
        (bits != 0 && (bits < 5 || bits > 8)))
        bad(file, line_no, "DATA=" + value + ": data bits must be 7 or 8 (5 to 8; 0 marks a background channel)");
    return static_cast<int>(bits);
}

// The plug-in reads anything but a version 1 to 5 as no cap: the host
// refuses it instead.
int version_cap(const std::string& file, int line_no, const std::string& value) {
    const std::string word = value.substr(0, value.find(' '));
    if (word.size() != 1 || word[0] < '1' || word[0] > '5')
        bad(file, line_no, "VERSION=" + value + ": the highest protocol version must be 1 to 5");
    return word[0] - '0';
}

// The lines of zodida.cfg as the plug-in splits them: at CR LF, LF or CR.
std::vector<std::string> config_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch != '\r' && ch != '\n') {
            line += ch;
            continue;
        }
        lines.push_back(line);
        line.clear();
        if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// The keys of zodida.cfg: the plug-in's (it reads PARITE= and STOP= as the
// host's settings of the line and needs neither), then razu's.
constexpr const char* known_keys[] = {"NOMBRE", "VOIE", "DATA", "VERSION", "PARITE", "STOP", "LIGNE", "ALLOW"};

bool holds_known_key(const std::string& word) {
    for (const char* key : known_keys)
        if (word.find(std::string(key) + "=") != std::string::npos) return true;
    return false;
}

// Words like KEY=... that neither the plug-in nor razu reads, a line with
// no key at all (comments, starting with # or ;, aside), and a comment
// that holds a key, which the plug-in reads all the same.
void warn_of_keys(const std::string& line, const std::function<void(const std::string&)>& warn) {
    const std::string text = trim(line);
    if (text.empty()) return;
    if (text[0] == '#' || text[0] == ';') {
        for (const char* key : known_keys)
            if (text.find(std::string(key) + "=") != std::string::npos)
                warn(std::string("this comment holds ") + key + "=, which is read all the same");
        return;
    }
    bool unknown = false;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        const size_t eq = word.find('=');
        if (eq == 0 || eq == std::string::npos || holds_known_key(word)) continue;
        const std::string key = word.substr(0, eq);
        if (key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_") != std::string::npos)
            continue;
        warn("unknown key " + key + "= (keys are NOMBRE=, VOIE=, DATA=, VERSION=, LIGNE=, ALLOW=): it is ignored");
        unknown = true;
    }
    if (!unknown && !holds_known_key(text))
        warn("no key on this line (NOMBRE=, VOIE=, DATA=, VERSION=, LIGNE=, ALLOW=): it is ignored");
}

// Where the keys of the channel being read were given (0: not yet).
struct Described {
    int voie_at = 0;
    int data_at = 0;
    int version_at = 0;
    int line_at = 0;
};

// A key given again for the same channel: its reader takes the last.
void note_again(int& seen_at, int line_no, const std::string& key, const std::string& reader,
                const std::function<void(int, const std::string&)>& warn) {
    if (seen_at != 0)
        warn(line_no, key + " again for this channel (after line " + std::to_string(seen_at) + "): " + reader +
                          " takes this one");
    seen_at = line_no;
}

// What the plug-in takes by default for a channel, or leaves unused.
void warn_of_channel(const ChannelConfig& c, const Described& d, const std::function<void(int, const std::string&)>& warn) {
    const std::string channel = "channel " + std::to_string(c.number);
    if (!c.background && d.data_at == 0)
        warn(d.voie_at, channel + " has no DATA= line: the plug-in takes 7 data bits");
    if (c.background && c.data_bits != 0)
        warn(d.data_at, channel + " is marked FOND, but the plug-in takes its DATA=" + std::to_string(c.data_bits) +
                            " and runs it as a normal channel");
}

}  // namespace

// The pointer leads into channels, so it is good only until that vector changes; null means no
// such channel.
const ChannelConfig* LineConfig::find(int number) const {
    for (const auto& c : channels)
        if (c.number == number) return &c;
    return nullptr;
}

LineConfig parse_line_config(const std::string& text, const std::string& file) {
    LineConfig cfg;
    long count = 1;
    int line_no = 0;
    int counted_at = 0;  // the line of the last NOMBRE= (0: none)
    Described described;
    std::vector<std::pair<int, std::string>> warnings;  // line, text
    const auto warn = [&](int at, const std::string& what) { warnings.emplace_back(at, what); };
    for (const std::string& line : config_lines(text)) {
        ++line_no;
        warn_of_keys(line, [&](const std::string& what) { warn(line_no, what); });
        if (line.find("NOMBRE=") != std::string::npos) {
            const std::string value = value_after(line, line.find("NOMBRE=") + 7);
            count = plugin_number(value);
            if (count < 1 || count > max_channels)
                bad(file, line_no, "NOMBRE=" + value + ": the number of channels must be from 1 to " +
                                       std::to_string(max_channels));
            if (counted_at != 0)
                warn(line_no, "NOMBRE= again (after line " + std::to_string(counted_at) +
                                  "): the plug-in takes this count from here on");
            counted_at = line_no;
        }
        const size_t voie = line.find("VOIE=");
        if (voie != std::string::npos) {
            if (line.find("LIGNE=") != std::string::npos)
                bad(file, line_no, "LIGNE= must stand on a line of its own after the VOIE= line");
            if (!cfg.channels.empty()) warn_of_channel(cfg.channels.back(), described, warn);
            std::string rest = trim(line.substr(voie + 5));
            ChannelConfig c;
            c.number = static_cast<int>(cfg.channels.size()) + 1;
            c.background = first_field(rest) == "FOND";
            first_field(rest);
            const long port = rest.find(' ') == std::string::npos ? plugin_number(rest) : 0;
            if (port < 1 || port > platform::fossil::max_ports)
                bad(file, line_no, "VOIE= port number \"" + rest + "\" must be from 1 to " +
                                       std::to_string(platform::fossil::max_ports));
            c.port = static_cast<uint16_t>(port - 1);
            if (c.background) c.data_bits = 0;
            // The plug-in reads no channel beyond the count: one left out
            // would fail for ever.
            if (c.number > count)
                bad(file, line_no, "VOIE= line for channel " + std::to_string(c.number) +
                                       (counted_at != 0 ? " beyond NOMBRE=" + std::to_string(count)
                                                        : " without a NOMBRE= line before it (the plug-in then reads 1 channel)"));
            cfg.channels.push_back(c);
            described = Described{line_no};
        }
        if (const size_t data = line.find("DATA="); data != std::string::npos) {
            if (cfg.channels.empty()) {
                warn(line_no, "DATA= before any VOIE= line: the plug-in gives it to no channel");
            } else {
                cfg.channels.back().data_bits = data_bits(file, line_no, value_after(line, data + 5));
                note_again(described.data_at, line_no, "DATA=", "the plug-in", warn);
            }
        }
        if (const size_t version = line.find("VERSION="); version != std::string::npos) {
            if (cfg.channels.empty()) bad(file, line_no, "VERSION= before any VOIE= line");
            cfg.channels.back().max_version = version_cap(file, line_no, value_after(line, version + 8));
            note_again(described.version_at, line_no, "VERSION=", "the plug-in", warn);
        }
        const size_t ligne = line.find("LIGNE=");
        if (ligne != std::string::npos) {
            if (cfg.channels.empty()) bad(file, line_no, "LIGNE= before any VOIE= line");
            cfg.channels.back().line = value_after(line, ligne + 6);
            note_again(described.line_at, line_no, "LIGNE=", "razu", warn);
        }
        const size_t allow = line.find("ALLOW=");
        if (allow != std::string::npos) {
            if (cfg.channels.empty()) bad(file, line_no, "ALLOW= before any VOIE= line");
            const std::string rule = value_after(line, allow + 6);
            try {
                lines::parse_allow_rule(rule);
            } catch (const lines::LineError& e) {
                bad(file, line_no, e.what());
            }
            cfg.channels.back().allow.push_back(rule);
        }
    }
    if (!cfg.channels.empty()) warn_of_channel(cfg.channels.back(), described, warn);
    // The plug-in sets up the channels up to the last count it read.
    if (static_cast<long>(cfg.channels.size()) > count)
        bad(file, counted_at, "NOMBRE=" + std::to_string(count) + " after " + std::to_string(cfg.channels.size()) +
                                  " VOIE= lines: the plug-in sets up only the first " + std::to_string(count));
    if (const long first = static_cast<long>(cfg.channels.size()) + 1; counted_at != 0 && first > 1 && first <= count) {
        const bool one = first == count;
        warn(counted_at, "NOMBRE=" + std::to_string(count) + " but " + std::to_string(first - 1) + " VOIE= line" +
                             (first > 2 ? "s" : "") + ": " +
                             (one ? "channel " + std::to_string(first) + " has"
                                  : "channels " + std::to_string(first) + " to " + std::to_string(count) + " have") +
                             " none, so the plug-in leaves " + (one ? "it" : "them") +
                             " on its default port 16 and razu runs nothing there");
    }
    // In the order of the file's lines.
    std::stable_sort(warnings.begin(), warnings.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [at, what] : warnings) cfg.warnings.push_back(file + ":" + std::to_string(at) + ": " + what);
    for (size_t i = 0; i < cfg.channels.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (cfg.channels[i].port == cfg.channels[j].port)
                throw UsageError(file + ": channels " + std::to_string(j + 1) + " and " + std::to_string(i + 1) +
                                 " share port " + std::to_string(cfg.channels[i].port + 1));
    if (cfg.channels.empty()) throw UsageError(file + ": no VOIE= line");
    return cfg;
}

std::string make_line_config(int channels, int data_bits, int max_version) {
    std::string s = "NOMBRE=" + std::to_string(channels) + "\r\n";
    for (int k = 1; k <= channels; ++k) {
        s += "VOIE=" + std::to_string(k) + " RAZU " + std::to_string(k) + "\r\nDATA=" + std::to_string(data_bits) +
             "\r\n";
        if (max_version != 0) s += "VERSION=" + std::to_string(max_version) + "\r\n";
    }
    return s;
}

std::string cap_versions(const std::string& text, LineConfig& cfg, int max_version) {
    for (auto& c : cfg.channels)
        c.max_version = c.max_version == 0 ? max_version : std::min(c.max_version, max_version);
    std::string capped;
    size_t described = 0;  // VOIE= lines so far
    const auto close_channel = [&] {
        if (described > 0) capped += "VERSION=" + std::to_string(cfg.channels.at(described - 1).max_version) + "\r\n";
    };
    for (const std::string& line : config_lines(text)) {
        if (line.find("VOIE=") != std::string::npos) {
            close_channel();
            ++described;
        }
        capped += line + "\n";
    }
    close_channel();
    return capped;
}

char mode_letter(JobMode m) {
    switch (m) {
    case JobMode::send: return 'E';
    case JobMode::receive: return 'R';
    case JobMode::batch: return 'L';
    case JobMode::hangup: return 'H';
    }
    // Reached only by a value outside the enumeration; mode_name falls back to the same mode,
    // send.
    return 'E';
}

std::vector<std::string> command_parameters(const Job& job, const ChannelConfig& channel) {
    const std::string mode(1, mode_letter(job.mode));
    if (job.variant != Variant::dial || job.mode == JobMode::hangup) return {mode};
    std::vector<std::string> params = {data_bits_parameter(channel.data_bits)};
    if (channel.max_version != 0) params.push_back("VERSION=" + std::to_string(channel.max_version));
    params.push_back(mode);
    return params;
}

std::string data_bits_parameter(int data_bits) { return "DATA=" + std::to_string(data_bits); }

std::string version_cap_problem(const Job& job, const ChannelConfig& channel) {
    const int needed = job.mode == JobMode::batch ? 3 : job.mode == JobMode::send ? 2 : 1;
    if (channel.max_version == 0 || channel.max_version >= needed) return {};
    return "capped at version " + std::to_string(channel.max_version) + " (VERSION= or --max-version), but " +
           (needed == 3 ? "a batch needs version 3 or more: below it a session carries one file"
                        : "a sender needs version 2 or more: version 1 is only received");
}

const char* mode_name(JobMode m) {
    switch (m) {
    case JobMode::send: return "send";
    case JobMode::receive: return "receive";
    case JobMode::batch: return "batch";
    case JobMode::hangup: return "hangup";
    }
    return "send";
}

std::vector<Job> parse_jobs(const std::string& text, const std::string& file) {
    std::vector<Job> jobs;
    std::istringstream in(text);
    std::string line;
    int line_no = 0;
    while (std::getline(in, line)) {
        ++line_no;
        const size_t hash = line.find('#');
        // Without a # the whole line is kept. Splitting at white space also drops a trailing
        // carriage return, and it means a path can hold neither blanks nor a #.
        std::istringstream words(line.substr(0, hash));
        std::vector<std::string> w;
        for (std::string s; words >> s;) w.push_back(s);
        if (w.empty()) continue;
        if (w.size() < 4 || w.size() > 5)
            bad(file, line_no, "expected CHANNEL VARIANT MODE PATH [repeat]");
        Job j;
        const long ch = number_or_zero(w[0]);
        // A channel that is not a number comes back as 0 and fails the same range test.
        if (ch < 1 || ch > max_channels) bad(file, line_no, "channel \"" + w[0] + "\" must be from 1 to 32");
        j.channel = static_cast<int>(ch);
        if (w[1] == "shunt") j.variant = Variant::shunt;
        else if (w[1] == "dial") j.variant = Variant::dial;
        else bad(file, line_no, "variant \"" + w[1] + "\" must be shunt or dial");
        if (w[2] == "send") j.mode = JobMode::send;
        else if (w[2] == "receive") j.mode = JobMode::receive;
        else if (w[2] == "batch") j.mode = JobMode::batch;
        else if (w[2] == "hangup") j.mode = JobMode::hangup;
        else bad(file, line_no, "mode \"" + w[2] + "\" must be send, receive, batch or hangup");
        if (j.variant == Variant::dial && j.mode == JobMode::batch)
            bad(file, line_no, "the dial variant has no batch mode");
        if (j.variant == Variant::shunt && j.mode == JobMode::hangup)
            bad(file, line_no, "hangup needs the dial variant");
        // "2 shunt receive - repeat" gives channel 2 an empty path and repeat set; only send and
        // batch insist on a path.
        j.path = w[3] == "-" ? std::string() : w[3];
        if (j.path.empty() && (j.mode == JobMode::send || j.mode == JobMode::batch))
            bad(file, line_no, "a send or batch job needs a PATH");
        if (w.size() == 5) {
            if (w[4] != "repeat") bad(file, line_no, "unknown word \"" + w[4] + "\" (expected repeat)");
            j.repeat = true;
        }
        // Two jobs on one channel are refused here, so code that looks up a channel's job can
        // count on finding at most one.
        for (const auto& other : jobs)
            if (other.channel == j.channel) bad(file, line_no, "channel " + w[0] + " already has a job");
        jobs.push_back(j);
    }
    if (jobs.empty()) throw UsageError(file + ": no job");
    return jobs;
}

}  // namespace host
