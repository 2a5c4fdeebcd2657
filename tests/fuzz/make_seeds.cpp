// Writes the seed corpora of the fuzz targets: real protocol messages
// (session opening, file headers, block messages in every version's
// encoding, acknowledgements, reconstruction exchanges), built with the
// system's own codecs and laid out in each target's input format.
//   make_seeds <corpus directory>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "blocks.h"
#include "messages.h"
#include "protocol/check.h"
#include "protocol/hexfield.h"
#include "protocol/v5_digests.h"
#include "protocol/v5_wire.h"

namespace {

namespace fs = std::filesystem;
using fuzz::block_message;
using fuzz::block_message_v1;
using fuzz::bytes_of;
using fuzz::chunk;
using fuzz::random_bytes;
using protocol::Hexb;
using protocol::HexW;

// Every block of a file, in order, each as one chunk run.
std::string blocks_of(const std::string& file, char version, const std::vector<int>& order = {}) {
    // Blocks are numbered from 1 and cut every 1680 bytes, so a 3361-byte file gives blocks 1 and
    // 2 of 1680 bytes and block 3 of one byte. An empty file gives no block at all.
    std::vector<std::string> blocks;
    for (size_t at = 0, k = 1; at < file.size(); at += 1680, ++k) {
        std::string data = file.substr(at, 1680);
        blocks.push_back(version == '1' ? block_message_v1(static_cast<uint16_t>(k), data)
                                        : block_message(static_cast<uint16_t>(k), data, version));
    }
    std::string out;
    if (order.empty()) {
        for (const auto& b : blocks) out += chunk(b);
    } else {
        // The order holds block numbers, not indexes. It may repeat or skip blocks, but each
        // number must lie between 1 and the block count, since nothing checks it before the
        // lookup.
        for (int k : order) out += chunk(blocks[static_cast<size_t>(k - 1)]);
    }
    return out;
}

namespace v5 = protocol::v5;

// Version "5": blocks first..last of a file, each as one chunk run, and
// the file's digest after the last one.
std::string v5_blocks_of(const std::string& file, uint64_t first = 1) {
    std::string out;
    v5::FileDigest d;
    d.add(bytes_of(file), file.size());
    for (uint64_t k = first; (k - 1) * 1680 < file.size(); ++k) {
        const std::string data = file.substr((k - 1) * 1680, 1680);
        out += chunk(v5::block_message(k, bytes_of(data), static_cast<uint16_t>(data.size()), 0x5D));
    }
    return out + chunk(v5::digest_message(d.value()));
}

// Low byte first, because Input::word() reads it that way: 0x0690 becomes the bytes 90 06.
std::string word(uint16_t w) { return {static_cast<char>(w & 0xFF), static_cast<char>(w >> 8)}; }

// Puts each seed in <root>/<target>/<name>. One instance is passed by reference through all the
// seed functions, so its count runs over the whole program and not per target.
class Writer {
public:
    explicit Writer(fs::path root) : root_(std::move(root)) {}
    void operator()(const std::string& target, const std::string& name, const std::string& bytes) {
        fs::create_directories(root_ / target);
        // Truncating lets a second run replace the seeds in place. Binary mode keeps the CR LF
        // pairs and control bytes exactly as built.
        std::ofstream(root_ / target / name, std::ios::binary | std::ios::trunc) << bytes;
        ++count_;
    }
    int count() const { return count_; }

private:
    fs::path root_;
    int count_ = 0;
};

void framing_seeds(Writer& put) {
    // Each piece is preceded by its length in one byte, so a piece may not exceed 255 bytes.
    auto pieces = [](const std::vector<std::string>& ps) {
        std::string s;
        for (const auto& p : ps) s += static_cast<char>(p.size()) + p;
        return s;
    };
    auto with = [&](uint8_t routine, const std::vector<std::string>& ps) {
        return std::string(1, static_cast<char>(routine)) + pieces(ps);
    };
    // The literal is split after \x13 because a hex escape takes every hex digit that follows:
    // "\x13A" would be read as the single escape 0x13A. The same split recurs wherever a hex digit
    // comes after an escape.
    put("framing", "opening-in-two", with(0, {"\x1B%VD4.0", "\x13" "A"}));
    put("framing", "opening-after-wrong-key", with(0, {"VD4.0\x13" "E", "VD3.0\x13" "A"}));
    put("framing", "answer", with(1, {"Razu-RIZ3.0\x13" "A"}));
    put("framing", "header-answer", with(2, {"B\x13" "H"}));
    put("framing", "block-header-v3", with(5, {"\x0C" "0001 0301\x13" "A"}));
    put("framing", "acks", with(7, {"0001\x13" "H0002", "\x13" "E"}));
    put("framing", "resume-number", with(8, {"B\x13" "D0003\x13" "D"}));
    std::string block = block_message(1, "abc", '3');
    put("framing", "block-b1", std::string("\x09\x03") + word(7880) + pieces({block}));
    // The last \x13 and its "D" fall in different pieces, so the pair has to be recognised across
    // a boundary; the first piece holds the same pair unbroken.
    put("framing", "b1-first-dc3",
        std::string("\x09\x03") + word(64) + pieces({"xyz\x13" "A12\x13" "D", "12\x13", "D"}));
    std::string header = fuzz::file_header("REPORT.TXT", 1000, 0x5A8E6000, true, '3');
    // The cut at 13 falls after \x01, the ten characters of the name, \x04 and "C". The second
    // piece therefore starts with the "A" that marks the last file, followed by the size.
    put("framing", "file-header", with(10, {header.substr(0, 13), header.substr(13)}));
    put("framing", "appenders", std::string(1, 11) + "\x20" "\x85" "Razu-" "\x04" "abcd" "\x40" "\x81" "x");
}

void hexfield_seeds(Writer& put) {
    // The target takes a leading word for its write-and-read-back checks, then fields whose length
    // byte it reduces modulo 9. Fields of up to eight characters thus keep their length.
    auto fields = [](const std::vector<std::string>& list) {
        std::string s = word(0x0690);
        for (const auto& f : list) s += static_cast<char>(f.size()) + f;
        return s;
    };
    // Covers a valid field (0x690), a bad character at position 8, the full 32-bit range, and a
    // bad character at position 5 with a valid digit after it.
    put("hexfield", "sizes", fields({"00000690", "0000069G", "FFFFFFFF", "0000XYZ1"}));
    // Both the empty field and the one made of spaces must be refused without a definite error
    // position, whereas "  1A" skips its spaces and reads as 26.
    put("hexfield", "short", fields({"5D", "ff", "  1A", "", "    ", "0001"}));
}

void encodings_seeds(Writer& put) {
    auto input = [](uint8_t key, uint8_t flags, const std::string& data) {
        // Braces build a string of these two characters; parentheses would mean a repeat count and
        // a character.
        return std::string{static_cast<char>(key), static_cast<char>(flags)} + data;
    };
    put("encodings", "abc", input(0x5D, 1, "abc"));
    // The explicit length is needed because the data begins with a zero byte, at which a plain
    // literal would end, leaving an empty string.
    put("encodings", "six-bytes", input(0x5D, 3, std::string("\x00\x7F\x80\xFF\x13\x0D", 6)));
    put("encodings", "escapes8", input(0x5D, 1, "\x5D\x4E\x22\x0F\x22\x22"));
    put("encodings", "recode", input(0x5D, 2, "\x50\x02"));
    put("encodings", "block-random", input(0x17, 1, random_bytes(1680, 7)));
    std::string text;
    while (text.size() < 1680) text += "Le chat est sur le tapis.\r\n";
    // The sentence is 27 bytes long, so 63 copies make 1701 bytes, cut here to exactly one full
    // block.
    put("encodings", "block-text", input(0x5D, 0, text.substr(0, 1680)));
    put("encodings", "run-v3", input(0x01, 1, "\x60\x45\x0C\x02"));
    put("encodings", "lone-escape", input(0x5D, 1, "AB\x7F"));
    put("encodings", "sixbit", input(0, 0, "\x61\x29\x76\x38\x21\x21\x21\x21"));
}

// All the names go into one seed, since the target reads length-prefixed names until its input
// ends. They mix both slash styles, a drive without a directory, a dot inside a directory name, a
// leading dot and control characters.
void names_seeds(Writer& put) {
    std::string s;
    for (std::string n : {"c:\\in\\x.dat", "..\\X.TXT", "../../ETC/X", "C:\\IN\\FILE__99.TXT",
                          "   FILE.TXT  commentaire", ".PROFILE", "C:\\MY.DIR\\FILE", "C:X.TXT",
                          "A\tB", "\x01NAME"})
        s += static_cast<char>(n.size()) + n;
    put("names", "examples", s);
}

// Options, size and (for received_name) the name, as receive_one reads them.
std::string receive_input(uint8_t options, uint16_t size, const std::string* name) {
    std::string s(1, static_cast<char>(options));
    s += word(size);
    // A null name writes nothing, not even a length byte. A target that does not read a name would
    // otherwise take these bytes for its first chunk.
    if (name) s += static_cast<char>(name->size()) + *name;
    return s;
}

void receive_seeds(Writer& put, const std::string& target, bool with_name, bool dialup) {
    const std::string plain = "F.TXT";
    const std::string* name = with_name ? &plain : nullptr;
    const std::string file = random_bytes(3361, 11);
    const std::vector<char> versions = dialup ? std::vector<char>{'1', '2', '3'}
                                              : std::vector<char>{'2', '3', '4'};
    for (char v : versions) {
        uint8_t opt = static_cast<uint8_t>(v - '1');
        put(target, std::string("abc-v") + v, receive_input(opt, 3, name) + blocks_of("abc", v));
        put(target, std::string("3361-v") + v, receive_input(opt, 3361, name) + blocks_of(file, v));
        put(target, std::string("out-of-order-v") + v,
            receive_input(opt, 3361, name) + blocks_of(file, v, {2, 1, 3}));
    }
    put(target, "two-ahead", receive_input(2, 6720, name) +
                                 blocks_of(random_bytes(6720, 3), '3', {1, 3, 4, 2, 3, 4}));
    std::string in_band = chunk("\x0C" "0000 0000\x13" "A") + chunk("a message\x13" "A");
    put(target, "in-band-text", receive_input(2, 3, name) + in_band + blocks_of("abc", '3'));
    std::string bad = block_message(1, "abc", '3');
    bad[bad.size() - 3] = 'f';
    put(target, "bad-check", receive_input(2, 3, name) + chunk(bad) + blocks_of("abc", '3'));
    put(target, "silence", receive_input(2, 3, name) + chunk("", 7) + chunk("", 7) + chunk("", 7));
    if (!dialup)
        put(target, "hangup", receive_input(2, 3361, name) + chunk(block_message(1, file.substr(0, 1680), '3')) +
                                  chunk("", 0xFF));
    // An incomplete copy of 4000 'p' bytes is waiting: the sender checks
    // its first block, then names the end of the check.
    std::string copy(4000, 'p');
    std::string check1 = HexW(1) + HexW(protocol::chek1(bytes_of(copy), 1680)) + "\x13" "A";
    put(target, "verify-complete", receive_input(4 | 2, 4000, name) + chunk(check1) +
                                       chunk("00000000\x13" "A"));
    std::string differs = HexW(2) + HexW(0x1234) + "\x13" "A";
    put(target, "verify-differs", receive_input(4 | 2, 5040, name) + chunk(check1) +
                                      chunk(differs) + blocks_of(copy.substr(0, 3360) + "xyz", '3', {2}));
    if (with_name) {
        for (std::string n : {"..\\..\\X.TXT", "../../x", "C:\\WINDOWS\\A.SYS", "/tmp/razu", "..",
                              "IN\\..\\..\\Y", "A:B", "NUL", "ZZZZZZZZZZZZZZZZZZZZ.TXT"})
            put(target, "name-" + std::to_string(put.count()), receive_input(2, 3, &n) + blocks_of("abc", '3'));
    }
    if (dialup) {
        // Version "5" on an 8-bit line: a new copy, and the incomplete copy
        // checked (its first two blocks kept: the last one always travels).
        put(target, "v5-3361", receive_input(8, 3361, name) + v5_blocks_of(file) + chunk(v5::session_end()));
        const std::string source = copy.substr(0, 3360) + "xyz";
        std::string checks;
        for (uint64_t k = 1; k <= 2; ++k) checks += v5::check_message(k, v5::crc32_of(bytes_of(copy.substr((k - 1) * 1680, 1680)), 1680));
        put(target, "v5-verify", receive_input(8 | 4, 3363, name) + chunk(checks) + v5_blocks_of(source, 3));
    }
}

// Operations of BlockStream: blocks in order, out of order, damaged, cut
// short, with noise, each group delivered in one cycle.
void block_stream_seeds(Writer& put, const std::string& target, uint8_t version_bit) {
    // Block numbers start at 1 for the caller but at 0 in the input, so send(1) writes two zero
    // bytes.
    auto send = [](int k) { return std::string{0, static_cast<char>(k - 1)}; };
    auto deliver = [](uint8_t step) { return std::string{5, 0, static_cast<char>(step)}; };
    // The shift binds before the OR: size index 4 gives 8 for version 3 and 9 for version 4,
    // matching bit 0 and bits 1-3 of the options byte.
    auto options = [&](int size_index) { return std::string(1, static_cast<char>(version_bit | size_index << 1)); };
    const std::string v = version_bit ? "v4-" : "v3-";
    std::string in_order = options(4);  // 3361 bytes, three blocks
    for (int k = 1; k <= 3; ++k) in_order += send(k) + deliver(1);
    put(target, v + "in-order", in_order);
    // Blocks 4 and 3 are queued before a single delivery, so they reach the channel swapped and in
    // the same cycle; the others travel alone.
    put(target, v + "out-of-order", options(6) + send(2) + deliver(1) + send(1) + deliver(1) + send(4) +
                                    send(3) + deliver(1) + send(5) + deliver(1) + send(6) + deliver(1));
    std::string damaged = options(3) + std::string{2, 0, 40, 0, 7} + deliver(1) + send(1) + deliver(1) +
                          send(2) + deliver(1);
    put(target, v + "damaged-then-again", damaged);
    // The 5 in the noise operation is the length of "noise" and must change with the text.
    std::string cut = options(4) + send(1) + deliver(1) + std::string{3, 1, 100, 0} + deliver(6) +
                      std::string{4, 0, 5} + "noise" + deliver(1) + send(2) + send(3) + deliver(1);
    put(target, v + "cut-short-and-noise", cut);
    // The two deliveries at the start have nothing queued before them, so the receiver waits in
    // silence before block 1 comes.
    put(target, v + "silence-then-all", options(2) + deliver(7) + deliver(7) + send(1) + deliver(1));
}

void send_seeds(Writer& put, const std::string& target) {
    // Each answer follows three quiet cycles, so that the sender has asked
    // for it (a file header or a block goes out one call after the answer
    // that lets it).
    auto answers = [](uint8_t options, const std::vector<std::string>& replies) {
        std::string s(1, static_cast<char>(options));
        for (const auto& r : replies) s += chunk("") + chunk("") + chunk("") + chunk(r);
        return s;
    };
    std::string open3 = "Razu-RIZ3.0\x13" "A", open4 = "Razu-RIZ4.0\x13" "A";
    put(target, "one-byte-v3", answers(0, {open3, "B\x13" "H", "0001\x13" "H"}));
    put(target, "one-byte-v4", answers(1, {open4, "B\x13" "H", "0001\x13" "H"}));
    put(target, "one-byte-v2", answers(0, {"Razu-RIZ2.0\x13" "A", "\x13" "H", "0001\x13" "H"}));
    put(target, "3361", answers(4, {open3, "B\x13" "H", "0001\x13" "H", "0002\x13" "H",
                                               "0003\x13" "H"}));
    put(target, "acks-early-and-again",
        answers(4, {open3, "B\x13" "H", "0002\x13" "H", "0001\x13" "E", "0001\x13" "H",
                    "0002\x13" "B", "0003\x13" "H"}));
    put(target, "refused", answers(2, {open3, "B\x13" "E"}));
    put(target, "hangup", answers(4, {open3, "B\x13" "H"}) + chunk("", 0xFF));
    put(target, "repeat-header", answers(2, {open3, "B\x13" "C", "B\x13" "H", "00G1\x13" "H"}));
    put(target, "resume", answers(6, {open3, "B\x13" "D0002\x13" "D", "0003\x13" "H", "0004\x13" "H"}));
    put(target, "verify", answers(6, {open3, "C\x13" "D", "\x13" "H", "\x13" "H", "\x13" "D",
                                                "0003\x13" "H", "0004\x13" "H"}));
    const std::string open5 = "Razu-RIZ5.0" + v5::window_field(v5::default_window) + "\x13" "A";
    const auto taken = [](uint64_t n) { return v5::answer(v5::Answer::taken, n); };
    put(target, "v5-one-byte", answers(1, {open5, v5::go_ahead(0), taken(1)}));
    put(target, "v5-3361", answers(5, {open5, v5::go_ahead(0), taken(1), v5::answer(v5::Answer::go_back, 1), taken(3)}));
    put(target, "v5-verify", answers(5, {open5, v5::verify_request(1), taken(1), taken(3)}));
}

// These seeds have no options byte or lengths, because the target writes its whole input to
// LIST.TXT as it stands.
void listfile_seeds(Writer& put) {
    put("listfile", "one", "A.TXT\r\n-\r\n.\r\n");
    put("listfile", "three", "A.TXT\r\nB.DAT  old version\r\nC.TXT\r\n*\r\n.\r\n.\\\r\nD\r\n");
    put("listfile", "even", "A.TXT\r\nB.DAT\r\n-\r\n.\r\n");
    // E.TXT exists but is empty, and X.TXT does not exist in the target's directory.
    put("listfile", "missing-and-empty", "E.TXT\r\nX.TXT\r\n-\r\n.\r\n.\r\n");
    put("listfile", "tabs", "\tA.TXT\r\n  \tB\r\n   a.txt   comment\r\n");
    std::string many;
    for (int i = 0; i < 25; ++i) many += "A.TXT\r\n";
    put("listfile", "too-many", many);
}

void config_seeds(Writer& put) {
    // The same configuration that the channel targets load, so this corpus starts from one known
    // to set up two channels.
    put("config", "two", fuzz::zodida_cfg);
    put("config", "fond", "NOMBRE=3\r\nVOIE=FOND MODEM 3\r\nDATA=8\r\nVOIE=V2 X 2 PARITE=PAIRE STOP=1\r\n"
                          "VOIE=7\r\nVOIE=V4 M 4\r\n");
    put("config", "spaces", "NOMBRE=   \r\nVOIE=      \r\nDATA=\r\nPARITE=IMPAIRE\r\n");
    // The declared number matches the forty channel entries that follow, each with its own number.
    std::string many = "NOMBRE=40\r\n";
    for (int i = 1; i <= 40; ++i) many += "VOIE=V" + std::to_string(i) + " M " + std::to_string(i) + "\r\nDATA=8\r\n";
    put("config", "forty", many);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    Writer put{fs::path(argv[1])};
    framing_seeds(put);
    hexfield_seeds(put);
    encodings_seeds(put);
    names_seeds(put);
    // The two flags must follow each target's input format: only received_name and dialup_receive
    // get a name field.
    receive_seeds(put, "lineshunt_receive", false, false);
    receive_seeds(put, "received_name", true, false);
    receive_seeds(put, "two_channels", false, false);
    receive_seeds(put, "dialup_receive", true, true);
    // Both calls write to one directory; the v3- and v4- prefixes keep the second from overwriting
    // the first.
    block_stream_seeds(put, "lineshunt_blocks", 0);
    block_stream_seeds(put, "lineshunt_blocks", 1);
    block_stream_seeds(put, "dialup_blocks", 0);
    send_seeds(put, "lineshunt_send");
    send_seeds(put, "dialup_send");
    listfile_seeds(put);
    config_seeds(put);
    std::printf("%d seeds written to %s\n", put.count(), argv[1]);
    return 0;
}
