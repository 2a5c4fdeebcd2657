#include "protocol/naming.h"

namespace protocol {

namespace dos = platform::dos;

namespace {

// DOS takes "/" as well as "\" between directories.
bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Advances the counter held in the last two characters of an 8-character
// base name. After "99" both become 0x01, a name no file system here takes.
void advance_counter(std::string& base) {
    char& tens = base[6];
    char& units = base[7];
    if (!is_digit(units)) {
        units = '1';
    } else if (!is_digit(tens)) {
        // With one digit so far the counter grows leftwards over the character before it:
        // "AB_____9" becomes "AB____10".
        if (units == '9') {
            tens = '1';
            units = '0';
        } else {
            ++units;
        }
    } else if (tens == '9' && units == '9') {
        tens = units = 0x01;
    } else if (units == '9') {
        ++tens;
        units = '0';
    } else {
        ++units;
    }
}

}  // namespace

std::string trst(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == ' ') continue;
        out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return out;
}

void filenom(FileHandle& f, const std::string& s) {
    // Blanks go before the length limit, so they do not count towards the 79; that limit also
    // keeps mef1's offsets within a uint8_t.
    std::string name = trst(s.substr(0, s.find('\0')));
    if (name.size() > max_handle_name) name.resize(max_handle_name);
    f.name = std::move(name);
    mef1(f);
}

void mef1(FileHandle& f) {
    const std::string& n = f.name;
    size_t dir = 0;
    for (size_t i = n.size(); i > 0; --i) {
        if (is_separator(n[i - 1])) {
            dir = i;
            break;
        }
    }
    const size_t dot = n.rfind('.');
    f.dirlen = static_cast<uint8_t>(dir);
    // A dot left of the last separator belongs to a directory: "A.B\C" has dir 4 and dot 1, hence
    // no extension. "D\F.TXT" gives dirlen 2, baselen 1, extoff 3, extlen 4.
    if (dot != std::string::npos && dot >= dir) {
        f.extoff = static_cast<uint8_t>(dot);
        f.extlen = static_cast<uint8_t>(n.size() - dot);
        f.baselen = static_cast<uint8_t>(dot - dir);
    } else {
        f.extoff = 0;
        f.extlen = 0;
        f.baselen = static_cast<uint8_t>(n.size() - dir);
    }
}

std::string eleseul1(const FileHandle& f, uint8_t selector) {
    switch (selector) {
        case 0: return f.name;
        case 1: return f.name.substr(0, f.dirlen);
        case 2: return f.name.substr(f.dirlen, f.baselen);
        case 3: return f.name.substr(f.dirlen + f.baselen, f.extlen);
        case 4: return f.name.substr(f.dirlen);
        default: return {};
    }
}

bool filexist(const FileHandle& f) {
    dos::Handle h = dos::no_handle;
    if (dos::open(f.name, dos::OpenMode::read, h) != dos::ok) return false;
    uint64_t end = 0;
    // The end position serves as the size; a failed seek counts as not existing.
    const bool sized = dos::seek(h, 0, dos::Whence::end, end) == dos::ok;
    dos::close(h);
    return sized && end != 0;
}

// Every directory lists its "." entry, so the search fits any existing one.
bool repexist(FileHandle& f) {
    if (f.name.size() < 2) {
        f.name.clear();
        return false;
    }
    std::string dir = f.name;
    if (!is_separator(dir.back())) dir += '\\';
    dos::FindResult entry;
    if (dos::find_first(dir + "*", dos::attr_all, entry) != dos::ok) {
        f.name.clear();
        return false;
    }
    f.name = dir;
    return true;
}

std::string nomsuiv1(const FileHandle& f) {
    const std::string dir = eleseul1(f, 1);
    if (f.baselen == 0) return dir;
    std::string base = eleseul1(f, 2);
    // Padding or cutting to 8 puts the counter at positions 6 and 7: "AB" gives "AB_____1",
    // "REPORT42" gives "REPORT43".
    base.resize(8, '_');
    advance_counter(base);
    return dir + base + eleseul1(f, 3);
}

bool voirlign(std::string& line) {
    const size_t word = line.find_first_not_of(' ');
    if (word == std::string::npos) return false;
    const size_t end = line.find_first_of(" \t", word);
    // Leading spaces stay: "  A.TXT note" becomes "  A.TXT".
    if (end != std::string::npos) line.resize(end);
    return !line.empty();
}

std::optional<Candidate::Holds> what_name_holds(const std::string& name, dos::Handle& h, uint64_t& copy_size) {
    using Holds = Candidate::Holds;
    uint16_t attr = 0;
    const int e = dos::get_attributes(name, attr);
    if (e == dos::file_not_found) return Holds::nothing;
    if (e != dos::ok) return name_taken(e) ? std::optional(Holds::taken) : std::nullopt;
    if (attr == 0) return Holds::complete;
    if (attr & (dos::attr_readonly | dos::attr_directory | dos::attr_volume)) return Holds::taken;
    if (int o = dos::open(name, dos::OpenMode::read_write, h, dos::Share::exclusive)) {
        h = dos::no_handle;
        return name_taken(o) ? std::optional(Holds::taken) : std::nullopt;
    }
    if (dos::size(h, copy_size) != dos::ok) {
        dos::close(h);
        h = dos::no_handle;
        return std::nullopt;
    }
    return Holds::incomplete;
}

void close_quietly(FileHandle& f) {
    if (!f.is_open()) return;
    dos::close(f.h);
    // Resetting the handle makes a second call do nothing.
    f.h = dos::no_handle;
}

// A drive prefix ("C:NAME") would leave the receiving directory as surely as
// a path does, so ":" ends a component too.
std::string safe_received_name(const std::string& name) {
    const size_t cut = name.find_last_of("\\/:");
    std::string last = cut == std::string::npos ? name : name.substr(cut + 1);
    if (last.empty() || last == "." || last == "..") return {};
    for (char c : last) {
        // Where char is signed, bytes from 0x80 up would compare as negative and be refused
        // without the cast.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return {};
    }
    return last;
}

}  // namespace protocol
