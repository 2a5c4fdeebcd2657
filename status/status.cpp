#include "status/status.h"

#include <iterator>
#include <optional>
#include <string_view>

namespace status {
namespace {

struct KindInfo {
    Kind kind;
    const char* name;
    Nature nature;
};

constexpr KindInfo kinds[] = {
    {Kind::unknown, "unknown", Nature::unknown},
    {Kind::progress, "progress", Nature::in_progress},
    {Kind::waiting_for_session, "waiting_for_session", Nature::in_progress},
    {Kind::sending_header, "sending_header", Nature::in_progress},
    {Kind::reconstructing, "reconstructing", Nature::in_progress},
    {Kind::resuming, "resuming", Nature::in_progress},
    {Kind::block_error, "block_error", Nature::in_progress},
    {Kind::link_fault, "link_fault", Nature::in_progress},
    {Kind::file_sent, "file_sent", Nature::completion},
    {Kind::file_received, "file_received", Nature::completion},
    {Kind::found_whole, "found_whole", Nature::completion},
    {Kind::timed_out, "timed_out", Nature::failure},
    {Kind::disconnected, "disconnected", Nature::failure},
    {Kind::disk_full, "disk_full", Nature::failure},
    {Kind::disk_problem, "disk_problem", Nature::failure},
    {Kind::fatal, "fatal", Nature::failure},
    {Kind::interrupted, "interrupted", Nature::failure},
    {Kind::refused, "refused", Nature::failure},
    {Kind::unknown_file, "unknown_file", Nature::failure},
    {Kind::list_problem, "list_problem", Nature::failure},
    {Kind::background_refused, "background_refused", Nature::failure},
    {Kind::service_stopped, "service_stopped", Nature::failure},
    {Kind::link_failed, "link_failed", Nature::failure},
    {Kind::bad_resume_point, "bad_resume_point", Nature::failure},
    {Kind::out_of_memory, "out_of_memory", Nature::failure},
    {Kind::stored_under, "stored_under", Nature::in_progress},
};

constexpr bool kinds_in_order() {
    for (size_t k = 0; k < std::size(kinds); ++k)
        if (static_cast<size_t>(kinds[k].kind) != k) return false;
    return true;
}
static_assert(kinds_in_order() && std::size(kinds) == static_cast<size_t>(Kind::stored_under) + 1,
              "one row per kind, in the enumeration's order");

// How an entry's words stand in a text.
enum class Form : uint8_t {
    exact,        // the words alone
    then_number,  // the words, then a decimal block number or nothing
    then_detail,  // the words, then whatever they quote
    after_name,   // a file name, then the words
    then_name,    // the words, then a file name
};

// Whether the words follow the line-shunt engine's prefix: its mode letter,
// version digit and a space ("R4 ").
enum class Place : uint8_t { alone, after_variant };

struct Entry {
    Place place;
    Form form;
    std::string_view words;
    Kind kind;
};

using enum Kind;
using enum Form;
using enum Place;

// Every text the two plug-ins leave in register A, code page 437; the first
// entry that matches reads the text.
constexpr Entry texts[] = {
    // The line-shunt engine's codes 0..32: code 0 alone, whose words the
    // carrier chooses; the others after the prefix.
    {alone, exact, "TIME-OUT", timed_out},
    {alone, exact, "DECONNECTE", disconnected},
    {after_variant, exact, "scan header", waiting_for_session},
    {after_variant, exact, "DISQUE PLEIN", disk_full},
    {after_variant, exact, "PB DISQUE", disk_problem},
    {after_variant, exact, "reconst. stat.", reconstructing},
    {after_variant, exact, "reconst. dyn.", reconstructing},
    {after_variant, exact, "ERR. HEAD BLOC", block_error},
    {after_variant, exact, "BLOC PERDU", block_error},
    {after_variant, exact, "FATAL", fatal},
    {after_variant, exact, "ERR. CHEKSUM", block_error},
    {after_variant, exact, "2 BLOCS PLEINS", block_error},
    {after_variant, exact, "DEFAUT LIAISON 1", link_fault},
    {after_variant, exact, "DEFAUT LIAISON 2", link_fault},
    {after_variant, exact, "INTER. TRANSFERT", interrupted},
    {after_variant, exact, "fichier parfait", found_whole},
    {after_variant, exact, "emis. header", sending_header},
    {after_variant, exact, "ERR. N\xF8 BLOC", block_error},
    {after_variant, exact, "reprise", resuming},
    {after_variant, exact, "ERR. RRS", bad_resume_point},
    {after_variant, exact, "FICHIER REFUSE", refused},
    {after_variant, exact, "FICHIER INCONNU", unknown_file},
    {after_variant, exact, "reconstruction", reconstructing},
    {after_variant, exact, "PB TELELISTE", list_problem},
    {after_variant, exact, "DECONNECTE", disconnected},
    {after_variant, exact, "INTERDIT: FOND", background_refused},
    {after_variant, exact, "ARRET SERVICE", service_stopped},
    // The engine's composed texts (the progress record is read apart).
    {after_variant, then_number, "reprise bloc ", resuming},
    {after_variant, then_name, "enregistr\x82 sous ", stored_under},
    {alone, after_name, " \x82mis", file_sent},
    {alone, after_name, " re\x87u", file_received},  // the dial-up receiver's too
    // The dial-up plug-in's sentences, then its composed texts.
    {alone, exact, "Fichier Introuvable", unknown_file},
    {alone, exact, "Scan header d\x82" "but", waiting_for_session},
    {alone, exact, "Time-Out", timed_out},
    {alone, exact, "time-Out", timed_out},
    {alone, exact, "Fatal", fatal},
    {alone, exact, "Espace disque insuffisant", disk_full},
    {alone, exact, "Probl\x8A" "me disque. ", disk_problem},
    {alone, exact, "Reconstruction fiable", reconstructing},
    {alone, exact, "Liaison d\x82" "fectueuse", link_failed},
    {alone, exact, "Liaison d\x82" "fectueuse 2", link_fault},
    {alone, exact, "Tranfert interrompu", interrupted},
    {alone, exact, "Fichier parfaitement int\x8A" "gre", found_whole},
    {alone, exact, "Fichier parfaitement int\x8A" "gre.", found_whole},
    {alone, exact, "Envoi header", sending_header},
    {alone, exact, "Fichier refus\x82", refused},
    {alone, exact, "Reprise apr\x8A" "s erreur", resuming},
    {alone, exact, "Reconstruction ", reconstructing},
    {alone, exact, "M\x82moire insuffisante", out_of_memory},
    {alone, then_number, "Reprise au bloc ", resuming},
    {alone, then_number, "Reconst rapide bloc ", reconstructing},
    {alone, then_detail, "N\xF8 de bloc incompr\x82hensible: ", block_error},
    {alone, then_detail, "RRS incompr\x82hensible: ", bad_resume_point},
    {alone, then_name, "Fichier enregistr\x82 sous ", stored_under},
    {alone, after_name, " envoy\x82", file_sent},
};

// The engine's prefix: any mode letter, then the version digit.
bool has_variant_prefix(std::string_view t) { return t.size() >= 2 && t[0] != ' ' && t[1] >= '0' && t[1] <= '9'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<int> decimal(std::string_view s) {
    if (s.empty() || s.size() > 9) return std::nullopt;
    int n = 0;
    for (const char c : s) {
        if (!is_digit(c)) return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

std::string_view trimmed(std::string_view s) {
    const size_t a = s.find_first_not_of(' ');
    if (a == std::string_view::npos) return {};
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// The engine's progress record: prefix, the name centred in 14 columns
// (at most its first 12 characters), two digits of percent and '%'.
constexpr size_t record_size = 19;
constexpr size_t record_name_at = 2, record_name_width = 14, record_percent_at = 16;

std::optional<Event> read_progress_record(std::string_view t) {
    if (t.size() != record_size || !has_variant_prefix(t) || t.back() != '%') return std::nullopt;
    const auto percent = decimal(t.substr(record_percent_at, 2));
    if (!percent) return std::nullopt;
    Event e;
    e.kind = Kind::progress;
    e.name = trimmed(t.substr(record_name_at, record_name_width));
    e.percent = *percent;
    return e;
}

std::optional<Event> match(const Entry& entry, std::string_view t) {
    if (entry.place == after_variant) {
        if (!has_variant_prefix(t) || t.size() < 3 || t[2] != ' ') return std::nullopt;
        t.remove_prefix(3);
    }
    Event e;
    e.kind = entry.kind;
    switch (entry.form) {
    case exact:
        if (t != entry.words) return std::nullopt;
        return e;
    case then_number: {
        if (!t.starts_with(entry.words)) return std::nullopt;
        const std::string_view rest = t.substr(entry.words.size());
        if (rest.empty()) return e;
        const auto n = decimal(rest);
        if (!n) return std::nullopt;
        e.block = *n;
        return e;
    }
    case then_detail:
        if (!t.starts_with(entry.words)) return std::nullopt;
        e.detail = t.substr(entry.words.size());
        return e;
    case after_name: {
        if (!t.ends_with(entry.words)) return std::nullopt;
        std::string_view name = t.substr(0, t.size() - entry.words.size());
        if (name.starts_with(' ')) name.remove_prefix(1);  // the engine's leading space
        e.name = name;
        return e;
    }
    case then_name:
        if (!t.starts_with(entry.words) || t.size() == entry.words.size()) return std::nullopt;
        e.name = t.substr(entry.words.size());
        return e;
    }
    return std::nullopt;
}

}  // namespace

Nature nature_of(Kind k) {
    const auto i = static_cast<size_t>(k);
    return i < std::size(kinds) ? kinds[i].nature : Nature::unknown;
}

const char* kind_name(Kind k) {
    const auto i = static_cast<size_t>(k);
    return i < std::size(kinds) ? kinds[i].name : "unknown";
}

Event read_status(const std::string& cp437) {
    if (auto record = read_progress_record(cp437)) return *record;
    for (const Entry& entry : texts)
        if (auto e = match(entry, cp437)) return *e;
    return {};
}

Exit exit_of(uint8_t etat_sortie) {
    switch (etat_sortie) {
    case Reviens:
    case Affiche_et_reviens: return Exit::goes_on;
    case Sors:
    case Affiche_et_sors: return Exit::ended;
    default: return Exit::unexpected;
    }
}

Call read_call(const TPar& p) { return {exit_of(p.Etat_Sortie), read_status(p.RegistreA.str())}; }

}  // namespace status
