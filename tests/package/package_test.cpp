#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <unistd.h>

#include "process.h"

using namespace e2e;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Splits at whitespace only: quotes and backslashes stay in the words, so a quoted argument
// holding a space would come out as two.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

// Every --option a text names.
std::set<std::string> long_options(const std::string& text) {
    // The match stops at the first character outside the class, so "--line=tcp" and "--line," both
    // give "--line". The set folds repeated mentions into one.
    static const std::regex option(R"(--[a-z][a-z0-9-]*)");
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
        found.insert(it->str());
    return found;
}

// The --options a help page declares: the first of each line of its
// option list.
std::set<std::string> declared_options(const std::string& help) {
    static const std::regex option(R"((^|\n)  (-[a-z],)?(--[a-z][a-z0-9-]*))");
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it)
        found.insert((*it)[3].str());
    return found;
}

bool on_path(const std::string& program) {
    std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
    for (std::string dir; std::getline(path, dir, ':');)
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    return false;
}

// The man page as its source, with \- read as -.
std::string man_page_source(const fs::path& root) {
    const Result man = run("gzip", {"-dc", (root / "usr/share/man/man1/razu.1.gz").string()}, root);
    EXPECT_EQ(man.status, 0);
    return std::regex_replace(man.output, std::regex(R"(\\-)"), "-");
}

const std::vector<std::string> commands = {"send", "receive", "batch", "hangup", "serve", "demo", "console-token"};

// Builds the package from this build tree into a scratch directory and
// unpacks it into root/ there, as dpkg would install it: once, for the
// first test (each test runs in a process of its own under ctest), so that
// a package that cannot be built fails that test instead of skipping it.
class Package : public ::testing::Test {
protected:
    void SetUp() override {
        if (!scratch_) build();
        ASSERT_NE(deb_, nullptr) << "no package was built";
    }
    static void build() {
        scratch_ = new Scratch;
        const Result built = run(CPACK_COMMAND, {"-G", "DEB", "-B", scratch_->path().string()}, BUILD_DIR, 120s);
        ASSERT_EQ(built.status, 0) << built.output;
        for (const auto& e : fs::directory_iterator(scratch_->path()))
            if (e.path().extension() == ".deb") deb_ = new fs::path(e.path());
        ASSERT_NE(deb_, nullptr) << built.output;
        const Result unpacked = run("dpkg-deb", {"-x", deb_->string(), root().string()}, scratch_->path());
        ASSERT_EQ(unpacked.status, 0) << unpacked.output;
    }
    static void TearDownTestSuite() {
        delete deb_;
        delete scratch_;
    }
    static fs::path root() { return scratch_->path() / "root"; }
    static fs::path installed_razu() { return root() / "usr/bin/razu"; }
    static fs::path unit() { return root() / "usr/lib/systemd/system/razu.service"; }
    // razu --help, or razu COMMAND --help.
    static std::string help(const std::string& command = "") {
        std::vector<std::string> args;
        if (!command.empty()) args.push_back(command);
        args.push_back("--help");
        const Result r = run(installed_razu(), args, scratch_->path());
        EXPECT_EQ(r.status, 0) << r.output;
        return r.output;
    }

    static Scratch* scratch_;
    static fs::path* deb_;
};
Scratch* Package::scratch_ = nullptr;
fs::path* Package::deb_ = nullptr;

}  // namespace

TEST_F(Package, HoldsTheInstallAndDeclaresItsDependencies) {
    const Result listed = run("dpkg-deb", {"-c", deb_->string()}, scratch_->path());
    ASSERT_EQ(listed.status, 0) << listed.output;
    for (const char* path :
         {"./usr/bin/razu", "./usr/lib/razu/libvavudeda.so", "./usr/lib/razu/libvededevu.so",
          "./usr/lib/razu/librazuplatform.so", "./usr/share/man/man1/razu.1.gz",
          "./usr/share/bash-completion/completions/razu", "./usr/lib/systemd/system/razu.service",
          "./etc/razu/zodida.cfg", "./etc/razu/jobs.txt", "./usr/share/razu/web/index.html",
          "./usr/share/razu/web/console.js", "./usr/share/razu/web/console.css",
          "./usr/share/doc/razu/copyright", "./usr/share/doc/razu/changelog.gz",
          "./usr/share/doc/razu/user-guide.md.gz", "./usr/share/doc/razu/protocol.md.gz", "./var/lib/razu/"})
        EXPECT_TRUE(has(listed.output, path)) << path << "\n" << listed.output;

    const Result fields = run("dpkg-deb", {"-f", deb_->string(), "Depends", "Recommends", "Description"},
                              scratch_->path());
    for (const char* part : {"libc6", "libstdc++6", "libfmt", "adduser", "Recommends: bash-completion",
                             "websocket lines", "web console"})
        EXPECT_TRUE(has(fields.output, part)) << part << "\n" << fields.output;

    // The examples under /etc are the operator's: an upgrade keeps their edits.
    const Scratch control;
    ASSERT_EQ(run("dpkg-deb", {"-e", deb_->string(), control.path().string()}, scratch_->path()).status, 0);
    EXPECT_EQ(read_file(control / "conffiles"), "/etc/razu/zodida.cfg\n/etc/razu/jobs.txt\n");
}

TEST_F(Package, InstalledRazuRunsTheDemoWithItsOwnPlugins) {
    const Scratch work;
    // Going through env sets TMPDIR for this one process, which keeps temporary files that honour
    // it inside the test's scratch directory.
    const Result r = run("env", {"TMPDIR=" + work.path().string(), installed_razu().string(), "--verbose", "--plain",
                                 "demo", "--baud", "1000000"},
                         work.path(), 60s);
    EXPECT_EQ(r.status, 0) << r.output;
    size_t identical = 0;
    // The increment steps past the start of the last match; without it find would return the same
    // position forever.
    for (size_t at = 0; (at = r.output.find(" identical", at)) != std::string::npos; ++at) ++identical;
    EXPECT_EQ(identical, 4u) << r.output;
    // The full path is compared, so plug-ins picked up from the build tree would fail the test
    // even though the demo ran.
    for (const char* plugin : {"libvavudeda.so", "libvededevu.so"})
        EXPECT_TRUE(has(r.output, "plug-in " + (root() / "usr/lib/razu" / plugin).string() + " loaded")) << r.output;

    const Result version = run(installed_razu(), {"--version"}, work.path());
    EXPECT_EQ(version.status, 0) << version.output;
    EXPECT_TRUE(has(version.output, "libvavudeda.so (line shunt)")) << version.output;
    EXPECT_TRUE(has(version.output, "libvededevu.so (dial-up)")) << version.output;

    // --plugins still has the last word.
    const Result elsewhere = run(installed_razu(), {"--plugins", work.path().string(), "demo"}, work.path());
    // The given directory holds no plug-ins, so razu has to stop with status 1 and not fall back
    // on the installed ones.
    EXPECT_EQ(elsewhere.status, 1) << elsewhere.output;
    EXPECT_TRUE(has(elsewhere.output, (work.path() / "libvavudeda.so").string() + " not found")) << elsewhere.output;
}

// systemd-analyze verify checks the unit against the units of this system,
// copied into the scratch root beside it; it reports unknown keys and bad
// values as warnings only, so any output fails the test.
TEST_F(Package, UnitPassesSystemdAnalyzeVerify) {
    const fs::path units = unit().parent_path();
    for (const auto& e : fs::directory_iterator("/lib/systemd/system"))
        if (!fs::exists(units / e.path().filename()))
            fs::copy(e.path(), units / e.path().filename(), fs::copy_options::copy_symlinks);
    const Result r = run("systemd-analyze", {"verify", "--man=no", "--root=" + root().string(), "razu.service"},
                         scratch_->path());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    const std::string text = read_file(unit());
    for (const char* setting : {"User=razu", "SupplementaryGroups=dialout", "ProtectSystem=strict",
                                "ReadWritePaths=/var/lib/razu", "NoNewPrivileges=yes", "PrivateTmp=yes",
                                "StateDirectory=razu", "WorkingDirectory=/var/lib/razu"})
        EXPECT_TRUE(has(text, std::string("\n") + setting + "\n")) << setting;
    // The package makes the service's directory, empty: systemd gives it to
    // the user razu as the service starts.
    EXPECT_TRUE(fs::is_directory(root() / "var/lib/razu"));
    EXPECT_TRUE(fs::is_empty(root() / "var/lib/razu"));
}

// lintian, Debian's package checker, finds no error and no warning; the
// package's overrides name the findings that are none, each with its reason.
TEST_F(Package, PassesLintian) {
    if (!on_path("lintian")) GTEST_SKIP() << "lintian is not installed (scripts/setup.sh installs it)";
    const Result r = run("lintian", {"--fail-on", "error,warning", deb_->string()}, scratch_->path(), 120s);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(std::regex_search(r.output, std::regex("(^|\n)[EW]: "))) << r.output;
}

// The unit's own command line on the installed example files (the port made
// free for the test) takes a file and stops cleanly on SIGTERM.
TEST_F(Package, ServiceCommandServesTheExamplesAndStopsOnSigterm) {
    const Scratch s;
    const std::string port = std::to_string(free_tcp_port());
    std::string cfg = read_file(root() / "etc/razu/zodida.cfg");
    const size_t at = cfg.find("127.0.0.1:5001");
    ASSERT_NE(at, std::string::npos) << cfg;
    write_file(s / "etc/zodida.cfg", cfg.replace(at, 14, "127.0.0.1:" + port));
    fs::copy_file(root() / "etc/razu/jobs.txt", s / "etc/jobs.txt");

    // The text needs a name of its own: exec keeps iterators into it, and a temporary would leave
    // them dangling.
    const std::string text = read_file(unit());
    std::smatch exec;
    ASSERT_TRUE(std::regex_search(text, exec, std::regex("\nExecStart=([^\n]*)"))) << text;
    std::vector<std::string> args = words(exec[1]);
    ASSERT_EQ(args.front(), "/usr/bin/razu");
    // 10 is the length of "/etc/razu/": "/etc/razu/zodida.cfg" becomes etc/zodida.cfg under the
    // scratch directory. Other arguments pass unchanged, and the program path is dropped below in
    // favour of the unpacked binary.
    for (auto& a : args)
        if (a.starts_with("/etc/razu/")) a = (s / "etc" / a.substr(10)).string();
    fs::create_directories(s / "var");
    Process service(installed_razu(), {args.begin() + 1, args.end()}, s / "var");

    write_file(s / "out/report.txt", random_bytes(9000, 3));
    const Result sent = run(installed_razu(), {"send", "report.txt", "--line", "tcp:127.0.0.1:" + port}, s / "out", 60s);
    EXPECT_EQ(sent.status, 0) << sent.output << service.output_so_far();
    // The sender's exit does not tell when the receiving process has finished writing, so the
    // content is polled for up to ten seconds.
    EXPECT_TRUE(wait_for([&] { return read_file(find_file(s / "var/inbox", "report.txt")) == read_file(s / "out/report.txt"); },
                         10s))
        << service.output_so_far();

    service.signal(SIGTERM);
    const Result stopped = service.wait(10s);
    // Status 0 shows that razu caught the signal and ended by itself; the default action of
    // SIGTERM would have killed it.
    EXPECT_EQ(stopped.status, 0) << stopped.output;
    EXPECT_TRUE(has(stopped.output, "razu: interrupted")) << stopped.output;
    EXPECT_TRUE(has(stopped.output, "[1] end: completed")) << stopped.output;
}

// The installed razu finds the web console's files under share/razu/web
// and serves them.
TEST_F(Package, InstalledRazuServesTheWebConsole) {
    const Scratch s;
    // Port 0 for --http lets the system choose, so the real address has to be read from the log
    // below.
    write_file(s / "zodida.cfg", "NOMBRE=1\r\nVOIE=1 MODEM 1\r\nDATA=8\r\nLIGNE=tcp-listen:127.0.0.1:" +
                                     std::to_string(free_tcp_port()) + "\r\n");
    Process service(installed_razu(), {"--plain", "serve", "--config", "zodida.cfg", "--http", "0"}, s.path());
    std::smatch url;
    std::string log;
    const std::regex announced("web console at (http://127\\.0\\.0\\.1:[0-9]+/) \\(web root ([^)]*)\\)");
    // url points into log, so log must outlive it and stay unchanged after the match. It does, as
    // the last call of the lambda is the one that matched.
    ASSERT_TRUE(wait_for([&] {
        log = service.output_so_far();
        return std::regex_search(log, url, announced);
    }, 10s)) << log;
    // Both sides are made canonical because the same directory may be spelled with links or "..".
    EXPECT_EQ(fs::canonical(url[2].str()), fs::canonical(root() / "usr/share/razu/web"));
    const Result page = run("/usr/bin/python3", {"-c", "import sys, urllib.request; "
                                                       "print(urllib.request.urlopen(sys.argv[1]).read().decode())",
                                                 url[1].str()},
                            s.path());
    EXPECT_EQ(page.status, 0) << page.output;
    EXPECT_TRUE(has(page.output, "<title>razu console</title>")) << page.output;
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(10s).status, 0);
}

// The transfer page's engine, once the wasm preset has built it, is
// installed beside the page, as built.
TEST_F(Package, HoldsTheTransferPageEngineWhenBuilt) {
    const fs::path built = RAZU_WASM_WEB_DIR;
    // The wasm build is optional, so its absence skips the test; once the .wasm exists, both files
    // are required.
    if (!fs::exists(built / "razu-transfer.wasm"))
        GTEST_SKIP() << "the wasm preset has not built " << (built / "razu-transfer.wasm").string();
    for (const char* name : {"razu-transfer.js", "razu-transfer.wasm"}) {
        const fs::path installed = root() / "usr/share/razu/web" / name;
        ASSERT_TRUE(fs::exists(installed)) << installed;
        // A plain comparison in EXPECT_TRUE keeps a mismatch from printing two binaries.
        EXPECT_TRUE(read_file(installed) == read_file(built / name)) << name << " differs from its build";
    }
}

// The man page and the bash completion name every option and command that
// razu --help lists.
TEST_F(Package, ManPageAndCompletionNameEveryOption) {
    const std::string page = man_page_source(root());
    const std::string completion = read_file(root() / "usr/share/bash-completion/completions/razu");
    const std::string top = help();
    std::set<std::string> options = long_options(top);
    for (const auto& c : commands) EXPECT_TRUE(has(top, "  " + c + " ")) << c;
    for (const auto& c : commands)
        for (const auto& o : long_options(help(c))) options.insert(o);
    EXPECT_GT(options.size(), 10u);
    for (const auto& o : options) {
        EXPECT_TRUE(has(page, o)) << o << " missing from razu.1";
        EXPECT_TRUE(has(completion, o)) << o << " missing from the bash completion";
    }
    for (const auto& c : commands) {
        EXPECT_TRUE(has(page, ".B " + c) || has(page, ".BI " + c) || has(page, ".BR " + c)) << c << " missing from razu.1";
        EXPECT_TRUE(has(completion, c)) << c;
    }
}

// Every example, of razu --help and of the man page, names a command and
// only options that command takes: its own or razu's, which stand before or
// after it. Each help page names the program razu, not the path it was
// started from.
TEST_F(Package, ExamplesUseTheOptionsOfTheirCommand) {
    const std::string top = help();
    EXPECT_TRUE(has(top, "\nUsage: razu [OPTIONS]")) << top;
    const std::set<std::string> global = declared_options(top);
    EXPECT_TRUE(global.count("--json") && global.count("--allow")) << top;
    std::map<std::string, std::set<std::string>> accepted;
    for (const auto& c : commands) {
        const std::string text = help(c);
        EXPECT_TRUE(has(text, "\nUsage: razu " + c + " ")) << text;
        accepted[c] = declared_options(text);
        accepted[c].insert(global.begin(), global.end());
    }
    EXPECT_TRUE(accepted["serve"].count("--http") && !accepted["send"].count("--http"));

    std::vector<std::string> examples;
    const size_t footer = top.find("\nExamples:\n");
    ASSERT_NE(footer, std::string::npos) << top;
    std::istringstream help_lines(top.substr(footer));
    for (std::string line; std::getline(help_lines, line);)
        if (line.starts_with("  razu ")) examples.push_back(line);
    const size_t before = examples.size();
    EXPECT_GE(before, 4u) << top;

    const std::string page = man_page_source(root());
    const size_t section = page.find("\n.SH EXAMPLES\n");
    ASSERT_NE(section, std::string::npos);
    std::istringstream man_lines(page.substr(section, page.find("\n.SH ", section + 1) - section));
    for (std::string line; std::getline(man_lines, line);)
        if (line.starts_with("razu ")) examples.push_back(line);
    EXPECT_GE(examples.size() - before, 4u);

    for (const std::string& example : examples) {
        const std::vector<std::string> w = words(example);
        std::string command;
        for (const auto& word : w)
            if (accepted.count(word)) {
                command = word;
                break;
            }
        ASSERT_FALSE(command.empty()) << example;
        for (const auto& word : w) {
            if (word.starts_with("--")) {
                EXPECT_TRUE(accepted[command].count(word)) << word << " in: " << example;
            }
        }
    }
}
