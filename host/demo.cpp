// razu demo: a batch line-shunt to line-shunt and a file dial-up to
// line-shunt at the same time over throttled in-process lines, in a fresh
// directory, every received file checked against its source.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "host/commands.h"
#include "host/config.h"
#include "host/errors.h"
#include "host/listfile.h"
#include "host/report.h"

namespace host {
namespace fs = std::filesystem;


namespace {

// Numbered lines make a lost, repeated or swapped block show up when the received file is compared
// with its source.
std::string sample_text(size_t lines) {
    std::string s;
    for (size_t i = 1; i <= lines; ++i)
        s += "Ligne " + std::to_string(i) + " : le fichier passe bloc par bloc, contrôlé et acquitté.\r\n";
    return s;
}

// Every byte value, then a fixed pseudo-random run: the payload encodings
// must carry them all.
std::string sample_binary(size_t n) {
    // The first 256 bytes are written whatever n is, so a smaller n still yields 256 bytes.
    std::string s;
    for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
    // A fixed seed gives the same bytes on every run. The first step turns 12345 into 3554416254,
    // and the shift by 16 then keeps the low byte of 54236, which is 0xDC. The shift skips the
    // lowest bits, which repeat after short periods in a generator modulo 2^32.
    uint32_t x = 12345;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += static_cast<char>(x >> 16);
    }
    return s;
}

// The temporary stream is closed at the end of the statement, so the file is complete before the
// next one is written or read.
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A file that cannot be opened reads as an empty string, so callers must find out separately
// whether it exists.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The receiving side names files as the sender announced them (upper case).
fs::path find_case_insensitive(const fs::path& dir, const std::string& name) {
    // With the error code, a directory that does not exist gives an empty loop instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        // The sizes must match first, because std::equal reads as many characters from name as n
        // has.
        if (n.size() == name.size() &&
            std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::toupper(a) == std::toupper(b); }))
            return e.path();
    }
    // An empty path tells the caller that nothing matched.
    return {};
}

}  // namespace

int run_demo(const CommonOptions& common, uint32_t baud) {
    std::string t = (fs::temp_directory_path() / "razu-demo-XXXXXX").string();
    if (!::mkdtemp(t.data())) throw HostError("cannot make the demo directory");
    const fs::path dir = t;
    fs::current_path(dir);
    fs::create_directories("envoi");
    fs::create_directories("dial");
    write("envoi/texte.txt", sample_text(90));
    write("envoi/donnees.bin", sample_binary(4000));
    write("envoi/table.csv", "voie;mode;variante\r\n1;L;ligne\r\n3;E;modem\r\n");
    write("dial/rapport.txt", sample_text(80));
    write("liste.txt", make_list_file({"envoi/texte.txt", "envoi/donnees.bin", "envoi/table.csv"}));

    const std::string b = "," + std::to_string(baud);
    write("zodida.cfg", "NOMBRE=4\r\n"
                        "VOIE=1 DEMO 1\r\nDATA=8\r\nLIGNE=loop:2" + b + "\r\n"
                        "VOIE=2 DEMO 2\r\nDATA=8\r\nLIGNE=loop:1" + b + "\r\n"
                        "VOIE=3 DEMO 3\r\nDATA=7\r\nLIGNE=loop:4" + b + "\r\n"
                        "VOIE=4 DEMO 4\r\nDATA=7\r\nLIGNE=loop:3" + b + "\r\n");
    write("jobs.txt", "# channel variant mode path\n"
                      "1 shunt batch   liste.txt\n"
                      "2 shunt receive recu-lot\n"
                      "3 dial  send    dial/rapport.txt\n"
                      "4 shunt receive recu-dial\n");

    const int status = run_serve(common, "zodida.cfg", "jobs.txt", false);

    const std::pair<const char*, const char*> expected[] = {
        {"envoi/texte.txt", "recu-lot"}, {"envoi/donnees.bin", "recu-lot"},
        {"envoi/table.csv", "recu-lot"}, {"dial/rapport.txt", "recu-dial"}};
    bool all_same = true;
    for (const auto& [source, into] : expected) {
        const fs::path got = find_case_insensitive(into, fs::path(source).filename().string());
        const bool same = !got.empty() && read(got) == read(source);
        all_same = all_same && same;
        if (common.output == Output::json)
            std::printf("{\"event\":\"check\",\"source\":\"%s\",\"received\":\"%s\",\"identical\":%s}\n",
                        json_escape(source).c_str(), json_escape(got.string()).c_str(), same ? "true" : "false");
        else
            std::printf("demo: %-20s -> %-24s %s\n", source, got.empty() ? "(missing)" : got.string().c_str(),
                        same ? "identical" : "DIFFERS");
    }
    if (common.output == Output::json) {
        std::printf("{\"event\":\"demo\",\"directory\":\"%s\"}\n", json_escape(dir.string()).c_str());
    } else {
        std::printf("demo: files, zodida.cfg and jobs.txt are in %s\n", dir.string().c_str());
        std::printf("demo: run it again with: cd %s && razu serve --config zodida.cfg --jobs jobs.txt\n",
                    dir.string().c_str());
    }
    // Stopped, it ends as the other commands do (serve alone stops with 0).
    const int stopped = stop_status();
    const bool done = status == exit_completed && all_same;
    const int end = stopped ? stopped : done ? exit_completed : exit_failed;
    if (common.output == Output::json)
        print_json_run_end(stopped ? "interrupted" : done ? "completed" : "failed",
                           stopped ? stop_reason() : done ? "" : "a file did not arrive identical (see its check event)", end);
    return end;
}

}  // namespace host
