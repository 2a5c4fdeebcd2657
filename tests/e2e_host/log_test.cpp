#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sstream>

#include "process.h"

using namespace e2e;

namespace {

// Every line of text starts with a local time and its offset.
void expect_every_line_stamped(const std::string& text) {
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4} \S.*)");
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) EXPECT_TRUE(std::regex_match(line, stamp)) << line;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(Log, LevelsChooseWhatTheLogFileGets) {
    struct Case {
        const char* level;  // the flag, or "" for the default
        std::vector<std::string> present, absent;
    };
    const Case cases[] = {
        {"", {"[1] shunt batch liste.txt on loop", "[2] end: completed", "[3] end: completed"}, {"plug-in"}},
        {"--quiet", {}, {"[1]", "[2]", "razu:"}},
        {"--verbose", {"[4] end: completed", "razu: plug-in ", "libvededevu.so loaded"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        Scratch s;
        std::vector<std::string> args = {"TMPDIR=" + s.path().string(), razu_binary(), "--plain", "--log",
                                         (s / "razu.log").string()};
        if (*c.level) args.push_back(c.level);
        for (const char* a : {"demo", "--baud", "1000000"}) args.push_back(a);
        const Result r = run("env", args, s.path(), 60s);
        EXPECT_EQ(r.status, 0) << r.output;
        // With a log file, standard error stays quiet: the output is the demo's own report.
        EXPECT_FALSE(has(r.output, "[1]")) << r.output;
        const std::string log = read_file(s / "razu.log");
        expect_every_line_stamped(log);
        if (c.present.empty()) {
            EXPECT_EQ(log, "");
        }
        for (const auto& p : c.present) EXPECT_TRUE(has(log, p)) << p << "\n" << log;
        for (const auto& a : c.absent) EXPECT_FALSE(has(log, a)) << a << "\n" << log;
    }
}

TEST(Log, FailuresAndErrorsReachTheLogEvenWhenQuiet) {
    Scratch s;
    // A background channel refuses its transfer on the first call (its
    // line has its peer from the start: no caller to wait for).
    write_file(s / "zodida.cfg", "NOMBRE=2\r\nVOIE=FOND X 1\r\nLIGNE=loop:2\r\nVOIE=2 MODEM 2\r\nLIGNE=loop:1\r\n");
    write_file(s / "jobs.txt", "1 shunt receive in\n");
    const Result failed = razu({"--quiet", "serve", "--jobs", "jobs.txt"}, s.path(), 30s);
    EXPECT_EQ(failed.status, 1) << failed.output;
    EXPECT_TRUE(has(failed.output, "[1] end: failed: \"R3 INTERDIT: FOND\"")) << failed.output;
    EXPECT_FALSE(has(failed.output, "[1] shunt receive")) << failed.output;
    expect_every_line_stamped(failed.output);

    // An error that ends razu is on standard error even when the log goes to a file.
    const Result usage = razu({"--log", (s / "razu.log").string(), "serve", "--config", "missing.cfg"}, s.path());
    EXPECT_EQ(usage.status, 2) << usage.output;
    EXPECT_TRUE(has(usage.output, "razu: no line configuration " + (s / "missing.cfg").string())) << usage.output;
    EXPECT_TRUE(has(read_file(s / "razu.log"), "razu: no line configuration " + (s / "missing.cfg").string()));
    // and says what to write in it.
    for (const char* key : {"NOMBRE=1", "VOIE=1 ", "DATA=8", "LIGNE=tcp-listen:"})
        EXPECT_TRUE(has(usage.output, key)) << key << "\n" << usage.output;

    const Result unwritable = razu({"--log", (s / "no/such/dir/razu.log").string(), "demo"}, s.path());
    EXPECT_EQ(unwritable.status, 2) << unwritable.output;
    EXPECT_TRUE(has(unwritable.output, "cannot open for appending")) << unwritable.output;
}

// Both plug-ins say the same farewell: razu names the library it unloads
// just before it, as it names the one it loads before its start-up line.
// Half-written channels of zodida.cfg get a warning first.
TEST(Log, NamesEachPluginItLoadsAndUnloads) {
    Scratch s;
    const std::string a = std::to_string(free_tcp_port()), b = std::to_string(free_tcp_port());
    write_file(s / "zodida.cfg", "NOMBRE=2\r\nVOIE=1 T 1\r\nDATA=8\r\nLIGNE=tcp-listen:127.0.0.1:" + a +
                                     "\r\nVOIE=2 T 2\r\nLIGNE=tcp-listen:127.0.0.1:" + b + "\r\n");
    write_file(s / "jobs.txt", "1 shunt receive in repeat\n2 dial receive in repeat\n");
    Process server(razu_binary(), {"--plain", "serve", "--jobs", "jobs.txt"}, s.path());
    ASSERT_TRUE(wait_for([&] { return server.output_so_far().find("waiting for a caller on tcp-listen:127.0.0.1:" + b) !=
                                      std::string::npos; },
                         15s))
        << server.output_so_far();
    server.signal(SIGTERM);
    const Result r = server.wait(10s);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "razu: warning: zodida.cfg:5: channel 2 has no DATA= line: the plug-in takes 7 data bits"))
        << r.output;
    EXPECT_FALSE(has(r.output, "to resume")) << r.output;  // a clean stop of serve
    // Each plug-in line with the note before it, the stamps left off.
    std::vector<std::string> lines;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
    const auto before = [&](const std::string& line) {
        for (size_t i = 1; i < lines.size(); ++i)
            if (lines[i] == line) return lines[i - 1];
        return std::string("(no line \"" + line + "\")");
    };
    EXPECT_EQ(before("razu: DLL VEDEDEVU SHUNT Version \xC3\x9F" "3.10 install\xC3\xA9" "e"),
              "razu: loading libvavudeda.so (line shunt)") << r.output;
    EXPECT_EQ(before("razu: DLL VEDEDEVU Version \xC3\x9F" "1.0 install\xC3\xA9" "e"),
              "razu: loading libvededevu.so (dial-up)") << r.output;
    size_t goodbyes = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i] != "razu: DLL VEDEDEVU d\xC3\xA9sinstall\xC3\xA9" "e") continue;
        EXPECT_EQ(lines[i - 1], goodbyes == 0 ? "razu: unloading libvavudeda.so (line shunt)"
                                              : "razu: unloading libvededevu.so (dial-up)") << r.output;
        ++goodbyes;
    }
    EXPECT_EQ(goodbyes, 2u) << r.output;
}
