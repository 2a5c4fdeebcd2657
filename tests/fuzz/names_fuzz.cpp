// File naming helpers on any name: the cleaned name, its split and its
// parts agree with each other, the next free name keeps the directory, and
// a received name can never leave the receiving directory. Nothing here
// opens a file.
#include <string>

#include "fuzz_input.h"
#include "protocol/naming.h"

namespace {

void check_trst(const std::string& s) {
    std::string t = protocol::trst(s);
    std::string want;
    for (char c : s) {
        if (c == ' ') continue;
        want += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    FUZZ_CHECK(t == want);
}

void check_split(const std::string& s) {
    protocol::FileHandle f;
    protocol::filenom(f, s);
    const std::string& name = f.name;
    FUZZ_CHECK(name.size() <= protocol::max_handle_name);
    FUZZ_CHECK(name.find('\0') == std::string::npos);
    FUZZ_CHECK(size_t{f.dirlen} + f.baselen + f.extlen == name.size());
    // "\\" and "/" both end the directory part, as DOS takes both.
    size_t slash = name.find_last_of("\\/");
    FUZZ_CHECK(f.dirlen == (slash == std::string::npos ? 0 : slash + 1));
    if (f.extlen > 0) {
        FUZZ_CHECK(f.extoff == f.dirlen + f.baselen);
        FUZZ_CHECK(name[f.extoff] == '.');
    }
    using protocol::eleseul1;
    FUZZ_CHECK(eleseul1(f, 0) == name);
    FUZZ_CHECK(eleseul1(f, 1) + eleseul1(f, 2) + eleseul1(f, 3) == name);
    FUZZ_CHECK(eleseul1(f, 2) + eleseul1(f, 3) == eleseul1(f, 4));
    // The extension begins at the last dot after the directory part.
    FUZZ_CHECK(eleseul1(f, 3).find('.', 1) == std::string::npos);
    if (f.extlen == 0) FUZZ_CHECK(eleseul1(f, 2).find('.') == std::string::npos);

    std::string next = protocol::nomsuiv1(f);
    std::string dir = eleseul1(f, 1);
    FUZZ_CHECK(next.compare(0, dir.size(), dir) == 0);
    if (f.baselen == 0) {
        FUZZ_CHECK(next == dir);
    } else {
        FUZZ_CHECK(next.size() == dir.size() + 8 + f.extlen);
        FUZZ_CHECK(next.compare(dir.size() + 8, std::string::npos, eleseul1(f, 3)) == 0);
    }
}

void check_voirlign(const std::string& s) {
    std::string line = s;
    bool word = protocol::voirlign(line);
    size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) {
        FUZZ_CHECK(!word && line == s);
        return;
    }
    size_t cut = s.find_first_of(" \t", first);
    FUZZ_CHECK(line == s.substr(0, cut));
    FUZZ_CHECK(word == !line.empty());
}

void check_received_name(const std::string& s) {
    std::string name = protocol::safe_received_name(s);
    if (name.empty()) return;
    FUZZ_CHECK(name != "." && name != "..");
    // No directory part and no drive: "C:X" would name another directory.
    FUZZ_CHECK(name.find_first_of("\\/:") == std::string::npos);
    for (char c : name) FUZZ_CHECK(static_cast<uint8_t>(c) >= 0x20);
    size_t last = s.find_last_of("\\/:");
    FUZZ_CHECK(s.compare(last == std::string::npos ? 0 : last + 1, std::string::npos, name) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    while (!in.empty()) {
        std::string s = in.bytes(in.byte());
        check_trst(s);
        check_split(s);
        check_voirlign(s);
        check_received_name(s);
    }
    return 0;
}
