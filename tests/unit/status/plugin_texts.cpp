#include "tests/unit/status/plugin_texts.h"

#include <map>

#include "dialup/texts.h"
#include "engine/library_state.h"

namespace statustest {
namespace {

using status::Kind;

// What each of the engine's codes 1..32 says; a code missing here has no
// words (the engine never shows it).
const std::map<uint8_t, Kind> engine_code_kinds = {
    {engine::st_scan_header, Kind::waiting_for_session},
    {engine::st_disque_plein, Kind::disk_full},
    {engine::st_pb_disque, Kind::disk_problem},
    {engine::st_reconst_stat_r, Kind::reconstructing},
    {engine::st_reconst_dyn_r, Kind::reconstructing},
    {engine::st_err_head_bloc, Kind::block_error},
    {engine::st_bloc_perdu, Kind::block_error},
    {engine::st_fatal, Kind::fatal},
    {engine::st_err_checksum, Kind::block_error},
    {engine::st_deux_blocs_pleins, Kind::block_error},
    {engine::st_defaut_liaison1, Kind::link_fault},
    {engine::st_defaut_liaison2, Kind::link_fault},
    {engine::st_inter_transfert, Kind::interrupted},
    {engine::st_fichier_parfait_r, Kind::found_whole},
    {engine::st_emis_header, Kind::sending_header},
    {engine::st_err_num_bloc, Kind::block_error},
    {engine::st_reprise, Kind::resuming},
    {engine::st_err_rrs, Kind::bad_resume_point},
    {engine::st_reconst_stat_e, Kind::reconstructing},
    {engine::st_reconst_dyn_e, Kind::reconstructing},
    {engine::st_fichier_parfait_e, Kind::found_whole},
    {engine::st_fichier_refuse, Kind::refused},
    {engine::st_fichier_inconnu, Kind::unknown_file},
    {engine::st_reconstruction, Kind::reconstructing},
    {engine::st_pb_teleliste, Kind::list_problem},
    {engine::st_deconnecte, Kind::disconnected},
    {engine::st_interdit_fond, Kind::background_refused},
    {engine::st_arret_service, Kind::service_stopped},
};

// The engine's prefixes: the mode letters razu passes, the versions.
const char* const engine_prefixes[] = {"R4", "E3", "L5", "E1", "R2"};

void add_engine_texts(std::vector<Case>& out) {
    // Code 0 stands alone: "TIME-OUT", or code 30's words on a dropped line.
    out.push_back({engine::status_text(engine::st_timeout), Kind::timed_out});
    out.push_back({engine::status_text(engine::st_deconnecte), Kind::disconnected});
    for (const char* prefix : engine_prefixes) {
        for (uint8_t code = 1; code <= engine::st_arret_service; ++code) {
            const auto known = engine_code_kinds.find(code);
            out.push_back({engine::code_text(prefix, code), known != engine_code_kinds.end() ? known->second : Kind::unknown});
        }
        out.push_back({engine::resume_text(prefix, 42), Kind::resuming, "", -1, 42});
        out.push_back({engine::resume_text(prefix, 1), Kind::resuming, "", -1, 1});
        out.push_back({engine::stored_under_text(prefix, "MID____1.DAT"), Kind::stored_under, "MID____1.DAT"});
        struct Record {
            const char* name;
            int32_t done, size;
            const char* shown;
            int percent;
        } const records[] = {
            {"A.BIN", 0, 1000, "A.BIN", 0},
            {"RAPPORT.TXT", 490, 1000, "RAPPORT.TXT", 49},
            {"ABCDEFGHIJKLMN.TXT", 999, 1000, "ABCDEFGHIJKL", 99},
            {"1.BIN", 1500000000, 2000000000, "1.BIN", 75},  // sizes past 16 bits, reduced
            {"DONE.BIN", 1000, 1000, "DONE.BIN", 0},         // the engine shows "00" once all is sent
        };
        for (const auto& r : records) {
            std::string record;
            engine::info(record, prefix, r.name, engine::pc(r.done, r.size));
            out.push_back({record, Kind::progress, r.shown, r.percent});
        }
    }
    for (const char* name : {"RAPPORT.TXT", "1.BIN", "A"}) {
        out.push_back({engine::file_done_text(name, true), Kind::file_sent, name});
        out.push_back({engine::file_done_text(name, false), Kind::file_received, name});
    }
}

void add_dialup_texts(std::vector<Case>& out) {
    namespace t = dialup::texts;
    // Its banner and farewell go to the screen, not to register A.
    const std::pair<const char*, Kind> sentences[] = {
        {t::FichierIntrouvable, Kind::unknown_file},
        {t::ScanHeader, Kind::waiting_for_session},
        {t::TimeOut, Kind::timed_out},
        {t::timeOut, Kind::timed_out},
        {t::Fatal, Kind::fatal},
        {t::EspaceInsuffisant, Kind::disk_full},
        {t::ProblemeDisque, Kind::disk_problem},
        {t::ReconstructionFiable, Kind::reconstructing},
        {t::LiaisonDefectueuse, Kind::link_failed},
        {t::LiaisonDefectueuse2, Kind::link_fault},
        {t::TransfertInterrompu, Kind::interrupted},
        {t::ParfaitRecu, Kind::found_whole},
        {t::RepriseAuBloc, Kind::resuming},
        {t::EnvoiHeader, Kind::sending_header},
        {t::FichierRefuse, Kind::refused},
        {t::NumeroIncomprehensible, Kind::block_error},
        {t::RepriseApresErreur, Kind::resuming},
        {t::RRSIncomprehensible, Kind::bad_resume_point},
        {t::ReconstRapide, Kind::reconstructing},
        {t::Reconstruction, Kind::reconstructing},
        {t::ParfaitEnvoye, Kind::found_whole},
        {t::MemoireInsuffisante, Kind::out_of_memory},
    };
    for (const auto& [text, kind] : sentences) out.push_back({text, kind});
    // Composed as send.cpp and receive.cpp do: the name then the words, and
    // the acknowledgement that could not be read after the words.
    for (const std::string name : {"rapport.txt", "D:\\DATA.BIN", "1 A.BIN"}) {
        out.push_back({name + t::Recu, Kind::file_received, name});
        out.push_back({name + t::Envoye, Kind::file_sent, name});
        out.push_back({t::EnregistreSous + name, Kind::stored_under, name});
    }
    const std::string unreadable = "12G4\x13" "A";
    out.push_back({t::NumeroIncomprehensible + unreadable, Kind::block_error, "", -1, -1, unreadable});
}

std::string shown(const std::string& cp437) {
    std::string out = "\"";
    for (const unsigned char c : cp437) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            static const char hex[] = "0123456789ABCDEF";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out + "\"";
}

}  // namespace

std::vector<Case> every_plugin_text() {
    std::vector<Case> out;
    add_engine_texts(out);
    add_dialup_texts(out);
    return out;
}

std::vector<std::string> misreadings(const std::vector<Case>& cases) {
    std::vector<std::string> bad;
    for (uint8_t code = 1; code <= engine::st_arret_service; ++code)
        if (!engine::status_text(code).empty() && !engine_code_kinds.contains(code))
            bad.push_back("engine code " + std::to_string(code) + " " + shown(engine::status_text(code)) +
                          " has words but no expected kind here");
    for (const Case& c : cases) {
        const status::Event e = status::read_status(c.text);
        if (e.kind == c.kind && e.name == c.name && e.percent == c.percent && e.block == c.block &&
            e.detail == c.detail)
            continue;
        bad.push_back(shown(c.text) + ": read as " + status::kind_name(e.kind) + " name " + shown(e.name) +
                      " percent " + std::to_string(e.percent) + " block " + std::to_string(e.block) + " detail " +
                      shown(e.detail) + "; expected " + status::kind_name(c.kind) + " name " + shown(c.name) +
                      " percent " + std::to_string(c.percent) + " block " + std::to_string(c.block) + " detail " +
                      shown(c.detail));
    }
    return bad;
}

}  // namespace statustest
