// Status texts in RegistreA and the channel's progress cell on the console.
#include <array>
#include <cstdio>

#include "engine/library_state.h"
#include "platform/vectors.h"
#include "protocol/naming.h"

namespace engine {

namespace {

// Code page 437 texts of codes 0..32.
const std::array<std::string, 33> status_texts = {
    "TIME-OUT",         "scan header",      "DISQUE PLEIN",     "PB DISQUE",
    "reconst. stat.",   "reconst. dyn.",    "ERR. HEAD BLOC",   "BLOC PERDU",
    "FATAL",            "ERR. CHEKSUM",     "2 BLOCS PLEINS",   "DEFAUT LIAISON 1",
    "DEFAUT LIAISON 2", "INTER. TRANSFERT", "fichier parfait",  "",
    "",                 "emis. header",     "ERR. N\xF8 BLOC",  "reprise",
    "ERR. RRS",         "reconst. stat.",   "reconst. dyn.",    "fichier parfait",
    "FICHIER REFUSE",   "FICHIER INCONNU",  "reconstruction",   "PB TELELISTE",
    "",                 "",                 "DECONNECTE",       "INTERDIT: FOND",
    "ARRET SERVICE",
};

const std::string text_emis = " \x82mis";
const std::string text_recu = " re\x87u";
const std::string text_reprise_bloc = " reprise bloc ";
const std::string text_enregistre_sous = " enregistr\x82 sous ";
constexpr size_t record_name_width = 14;
// Limiting the name to 12 of the 14 columns leaves a space or more on both sides, so the name
// never touches the prefix or the percentage.
constexpr size_t record_name_max = 12;

void set_registre(TPar& p, const std::string& text) { p.RegistreA.assign(text); }

// Name and extension of the channel's file, without its directory.
std::string file_name(const Variable& v) { return protocol::eleseul1(v.fichier, 4); }

void show_status(Ctx& c) {
    Variable& v = c.v;
    const std::string prefix{v.mode, v.verproto};
    v.msg1 = v.msg;
    if (v.msg == st_timeout) {
        const bool carrier = line_port().carrier(c.voie);
        set_registre(c.p, status_text(carrier ? st_timeout : st_deconnecte));
    } else if (v.msg <= st_arret_service) {
        set_registre(c.p, code_text(prefix, v.msg));
    } else if (v.msg == st_emis || v.msg == st_recu) {
        set_registre(c.p, file_done_text(file_name(v), v.msg == st_emis));
    } else if (v.msg == st_enregistre_sous) {
        set_registre(c.p, stored_under_text(prefix, v.stored5));
    } else if (v.msg == st_reprise_bloc) {
        set_registre(c.p, resume_text(prefix, static_cast<uint32_t>(v.DernierCorrect) + 1));
    } else {
        std::string record;
        info(record, prefix, file_name(v), std::string(v.pourc, 2));
        set_registre(c.p, record);
    }
}

void video(platform::Regs& r) { platform::intr(platform::int_video, r); }

void put_cursor(int row, int col) {
    platform::Regs r;
    r.ax = 0x0200;
    r.bx = 0;  // page 0
    r.set_dh(static_cast<uint8_t>(row));
    r.set_dl(static_cast<uint8_t>(col));
    video(r);
}

// Function 0Eh moves the cursor on after the character, which lets affi() place the cursor once
// and then write five characters in a row.
void teletype(uint8_t ch) {
    platform::Regs r;
    r.ax = static_cast<uint16_t>(0x0E00 | ch);
    r.bx = 0x0007;  // page 0, colour 7 in graphics modes
    video(r);
}

}  // namespace

// Returning a reference needs an object that outlives the call, hence the static empty string for
// codes past the table, such as 33 to 35.
const std::string& status_text(uint8_t code) {
    static const std::string none;
    return code < status_texts.size() ? status_texts[code] : none;
}

std::string code_text(const std::string& prefix, uint8_t code) { return prefix + " " + status_text(code); }

std::string file_done_text(const std::string& name, bool sent) { return " " + name + (sent ? text_emis : text_recu); }

std::string stored_under_text(const std::string& prefix, const std::string& name) {
    return prefix + text_enregistre_sous + name;
}

std::string resume_text(const std::string& prefix, uint32_t next) { return prefix + text_reprise_bloc + std::to_string(next); }

CellPos cell_position(uint8_t voie) {
    // Four columns of nine channels, the last holding five.
    const int index = voie - 1;
    // Channel 1 gives index 0, row 9, column 5. Channel 32 gives index 31, so column group 3 and
    // row 9 + 4 = 13, screen column 35.
    const int column = index / 9;
    return {9 + index % 9, 5 + 10 * column};
}

// The cell is five characters wide and has room for four digits after the direction sign: block 42
// in mode 'R' shows as ">0042". Modes 'E' and 'L' sort below 'M' and get '<'.
void affi(uint8_t voie, uint16_t value, char mode) {
    char cell[6];
    if (value > 9999) {
        cell[0] = ' ';
        cell[1] = '*';
        cell[2] = '*';
        cell[3] = 0x09;
        cell[4] = 0x09;
    } else {
        std::snprintf(cell, sizeof cell, "%c%04u", mode < 'M' ? '<' : '>', static_cast<unsigned>(value));
    }
    const CellPos pos = cell_position(voie);
    put_cursor(pos.row, pos.col);
    for (int i = 0; i < 5; ++i) teletype(static_cast<uint8_t>(cell[i]));
}

// Both values lose four bits at a time until the size fits in 16 bits, which keeps their ratio
// nearly unchanged and the product by 100 within 32 bits. With 250000 of 1000000, one pass leaves
// 15625 of 62500, giving "25". A size of zero and a finished file both give "00", as there are
// only two digits.
std::string pc(int32_t done, int32_t size) {
    auto s = static_cast<uint32_t>(size);
    auto d = static_cast<uint32_t>(done);
    while (s > 0xFFFF) {
        s >>= 4;
        d >>= 4;
    }
    const auto reduced_done = static_cast<uint16_t>(d);
    if (s == 0 || reduced_done >= s) return "00";
    const unsigned percent = static_cast<uint32_t>(reduced_done) * 100 / s;
    return {static_cast<char>('0' + percent / 10), static_cast<char>('0' + percent % 10)};
}

// The record has a fixed layout: 2 characters of prefix, 14 for the centred name, 2 of percentage
// and the sign. A name of 9 characters gets (14 - 9) / 2 = 2 spaces before it and 3 after.
void info(std::string& dest, const std::string& prefix, const std::string& name,
          const std::string& pourcent) {
    const std::string shown = name.substr(0, record_name_max);
    const size_t before = (record_name_width - shown.size()) / 2;
    const size_t after = record_name_width - shown.size() - before;
    dest = prefix.substr(0, 2) + std::string(before, ' ') + shown + std::string(after, ' ') +
           pourcent.substr(0, 2) + "%";
}

// Here mbloc is the block number last put in the cell and msg1 the status last shown, so a call
// without news writes nothing. This first test handles a count that went back to 0, as the last
// one handles only counts above 0.
void messag(Ctx& c) {
    Variable& v = c.v;
    if (v.mbloc != v.DernierCorrect && v.DernierCorrect == 0) {
        affi(c.voie, 0, v.mode);
        v.mbloc = 0;
    }
    if (v.msg != v.msg1) show_status(c);
    if (v.mbloc != v.DernierCorrect && v.DernierCorrect > 0) {
        affi(c.voie, v.DernierCorrect, v.mode);
        const std::string percent = pc(v.TailleTotale, v.TailleFic);
        v.pourc[0] = percent[0];
        v.pourc[1] = percent[1];
        // Always a new code of 127 or more: the progress record shows at the
        // next call unless a step sets a status first.
        v.msg = static_cast<uint8_t>((v.msg | 128) - 1);
        // At this point msg1 equals the old msg, so the code just formed differs from it: 14
        // becomes 141, then 140 at the next block, and 127 becomes 254.
        v.mbloc = v.DernierCorrect;
    }
}

}  // namespace engine
