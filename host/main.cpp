// razu: the host program that loads the transfer plug-ins, drives their
// lines and shows their console.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "host/commands.h"
#include "host/errors.h"
#include "host/log.h"
#include "host/report.h"
#include "lines/endpoints.h"

namespace {

// Shared by every command that takes --line, hangup included, so the address forms are described
// once.
const char* line_help =
    "line address: serial:DEVICE[,SPEED[,FRAME]] (FRAME like 8N1 or 7E1), pty[:LINK], tcp:HOST:PORT, "
    "tcp-listen:[HOST:]PORT, ws-listen:[HOST:]PORT[/PATH] (without HOST they listen on every interface: any host "
    "that reaches this machine may call, unless --allow limits it), ws://HOST[:PORT][/PATH], wss://HOST[:PORT][/PATH]";

// The footer of razu --help: a first session of each kind, as typed.
const char* examples =
    "Examples:\n"
    "  razu receive inbox --line tcp-listen:5000\n"
    "      receive into ./inbox, listening on TCP port 5000 of every interface\n"
    "  razu send REPORT.TXT --line tcp:192.0.2.7:5000\n"
    "      send a file to that listener, on the machine 192.0.2.7\n"
    "  razu serve --config zodida.cfg --jobs jobs.txt\n"
    "      run the channels of zodida.cfg, each with its job from jobs.txt\n"
    "  razu serve --config zodida.cfg --jobs jobs.txt --http 8080\n"
    "      the same, and the console in a browser at http://127.0.0.1:8080/\n"
    "  razu demo\n"
    "      two transfers over in-process lines, nothing to set up\n"
    "The options above may also follow the command. A command's own options:\n"
    "razu COMMAND --help. All of it: man razu.";

void add_line_options(CLI::App& cmd, host::LineOptions& o, bool with_variant) {
    cmd.add_option("--line,-l", o.line, line_help)->capture_default_str();
    if (with_variant)
        cmd.add_option_function<std::string>(
               "--variant", [&o](const std::string& v) { o.variant = v == "dial" ? host::Variant::dial : host::Variant::shunt; },
               "plug-in: shunt (line shunt, the default) or dial (dial-up)")
            ->check(CLI::IsMember({"shunt", "dial"}));
    cmd.add_option("--data-bits", o.data_bits,
                   "data bits of the line: 8 (8-bit payloads, version 5) or 7 (default: those of a serial "
                   "line's FRAME, else 8; the two must agree); razu hands them to the dial-up plug-in too")
        ->check(CLI::IsMember({7, 8}));
}

// Tells a mistyped command from a real one whose options were wrong, so that main can choose the
// message.
bool is_command(const CLI::App& app, const std::string& word) {
    // The filter that accepts everything is needed: called without one, CLI11 lists only the
    // commands that were parsed, which after a failed parse may be none.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        if (sub->get_name() == word) return true;
    return false;
}

// The first word that is neither an option nor the value of one.
std::string first_word(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--plugins" || a == "--log" || a == "--allow" || a == "--timeout" || a == "--max-version") ++i;
        else if (!a.empty() && a[0] != '-') return a;
    }
    return {};
}

// An error that ends razu: on standard error, and with --json as the
// run's end event, the last line of standard output.
int fail(bool json, const char* result, const std::string& why, int status) {
    host::log::fatal("razu: " + why);
    if (json) host::print_json_run_end(result, why, status);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"razu: block file transfer over serial lines, ptys, TCP and websockets, through the line-shunt "
                 "(libvavudeda.so) and dial-up (libvededevu.so) plug-ins.\n"
                 "Exit status: 0 every transfer completed, 1 a transfer failed (its text is printed) or a batch "
                 "left a file out, 2 refused before any call: bad usage or configuration, or a file or directory "
                 "that cannot serve (every one is checked before any line opens; serve starts without the jobs "
                 "they hold up), 3 the peer of a tcp, ws or wss line could not be reached (serve tries it again "
                 "and again), 130 stopped by Ctrl-C (SIGINT), 143 by SIGTERM: the running transfers end, their "
                 "copies stay resumable by the same command run again; serve then exits 0.\n"
                 "A dropped line (TCP or websocket close, DCD drop, pty hang-up) ends the command within 2 s (DECONNECTE)."};
    app.require_subcommand(1);
    // "razu" in the usage lines, however razu was started; the examples on
    // this page only (a footer string would be copied into each command's).
    app.name("razu");
    app.footer([] { return std::string(examples); });
    app.fallthrough();
    host::CommonOptions common;
    bool json = false, plain = false;
    app.add_option("--plugins", common.plugin_dir,
                   "directory of the plug-ins (default: that of razu, else ../lib/razu from it once installed)");
    app.add_flag("--json", json, "one JSON object per event on standard output (start, status, progress, end); the "
                                 "last line is the run's end event (channel 0) with its result, reason and exit status");
    app.add_flag("--plain", plain, "no console, even on a terminal: the log alone shows each status change");
    bool version = false;
    app.add_flag("--version", version, "print the version of razu and of both plug-ins");
    app.add_flag("--ignore-dcd", common.open.ignore_dcd,
                 "serial lines: take the carrier as always present (three-wire cables)");
    app.add_option("--allow", common.allow,
                   "tcp-listen and ws-listen lines: only callers from ADDRESS[/PREFIX] are let in, others are closed at "
                   "once and logged (repeatable; as ALLOW= after a VOIE= line of zodida.cfg)")
        ->type_name("ADDRESS/PREFIX")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    auto* timeout = app.add_option("--timeout", common.timeout_seconds,
                   "end a command whose files have not moved for SECONDS while a peer is on the line (0: no "
                   "limit), so a line that brings only noise cannot hold a channel; given, it also ends a "
                   "command whose caller has not come in SECONDS (without it a listening line waits for ever; "
                   "serve's repeated jobs always wait)")
        ->type_name("SECONDS")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_option("--max-version", common.max_version,
                   "the highest protocol version (1 to 5) a channel offers or answers, for a peer that fails "
                   "above it: send, receive and batch give it to their channel as VERSION=, serve and demo cap "
                   "every channel with it (a lower VERSION= in zodida.cfg stays); default: no cap (a sender "
                   "offers version 5 first on an 8-bit line, 3 on a 7-bit one)")
        ->type_name("N")
        ->check(CLI::Range(1, 5));
    app.add_option("--connect-timeout", common.connect_timeout_seconds,
                   "tcp, ws and wss lines: give up a peer that has not answered in SECONDS (a refused "
                   "connection is tried again until then); serve tries such a line again later")
        ->type_name("SECONDS")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--origin", common.open.websocket.origins,
                   "ws-listen lines: accept only browser pages from these origins (like https://example.org; "
                   "repeat or separate with commas); default: pages of this machine on a loopback line, "
                   "any caller on others")
        ->delimiter(',');
    app.add_option("--ca-file", common.open.websocket.ca_file,
                   "wss lines: trust the CA certificates in this PEM file instead of the system's")
        ->check(CLI::ExistingFile);
    app.add_option("--ws-max-frame", common.open.websocket.max_message,
                   "websocket lines: a frame (or a message of several frames) larger than BYTES closes the "
                   "connection")
        ->check(CLI::Range(size_t{128}, size_t{16} << 20))
        ->capture_default_str();
    std::string log_file;
    bool quiet = false, verbose = false;
    app.add_option("--log", log_file, "append the log (one timestamped line per event) to FILE instead of "
                                      "standard error")
        ->option_text("FILE");
    auto* quiet_flag = app.add_flag("--quiet,-q", quiet, "log only failures and errors");
    app.add_flag("--verbose,-v", verbose, "log progress every 10 s and where the plug-ins are loaded from too")
        ->excludes(quiet_flag);

    host::LineOptions line;
    std::vector<std::string> files;
    auto* send = app.add_subcommand("send", "send one file, or several as one batch (any number)");
    send->add_option("FILE", files, "file(s) to send")->required();
    add_line_options(*send, line, true);

    std::string dir;
    auto* receive = app.add_subcommand("receive", "receive files into a directory (made if missing)");
    receive->add_option("DIR", dir, "receiving directory (default: the current one)");
    add_line_options(*receive, line, true);

    std::string list_file;
    auto* batch = app.add_subcommand(
        "batch", "send the files named in a list file: m names, one unused line, m directories (line-shunt)");
    batch->add_option("LISTFILE", list_file, "the list file")->required();
    add_line_options(*batch, line, false);

    std::string hangup_line;
    auto* hangup = app.add_subcommand("hangup", "hang up a modem line: a guard time of silence, \"+++\", the guard "
                                                "time again, then \"ATH0\" and a carriage return (dial-up RACC)");
    hangup->add_option("--line,-l", hangup_line, line_help)->required();
    bool no_cr = false;
    hangup->add_flag("--no-cr", no_cr, "send \"ATH0\" without the carriage return after it (modems set to take "
                                       "commands without one)");

    std::string config = "zodida.cfg", jobs;
    auto* serve = app.add_subcommand(
        "serve", "run up to 32 channels from zodida.cfg (LIGNE= after each VOIE= gives the line) and a jobs "
                 "file (lines: CHANNEL shunt|dial send|receive|batch|hangup PATH [repeat])");
    serve->add_option("--config", config, "line configuration file")->capture_default_str();
    serve->add_option("--jobs", jobs,
                      "jobs file (default: every channel with a line receives into the current directory, "
                      "again after each call)");
    auto* http = serve->add_option("--http", common.http,
                      "also show the console in a browser at http://HOST:PORT/ (HOST 127.0.0.1 when not given: "
                      "only this machine; --allow limits other callers as for listening lines); F7 and Escape "
                      "can be pressed from the page; PORT 0 picks a free port (the log names it)")
        ->type_name("[HOST:]PORT");
    serve->add_option("--web-root", common.web_roots,
                      "directory of the pages' files; repeatable, the first that has a file serves it (default: "
                      "web/ beside razu and the wasm build of the source tree, else ../share/razu/web from razu)")
        ->type_name("DIR")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->needs(http);
    serve->add_flag("--http-open", common.http_open,
                    "with --http beyond loopback: ask no token (anyone --allow lets in may use the console)")
        ->needs(http);
    const char* state_help = "directory of razu's state, the console's token (default: $STATE_DIRECTORY, "
                             "else $XDG_STATE_HOME/razu, else ~/.local/state/razu)";
    serve->add_option("--state-dir", common.state_dir, state_help)->type_name("DIR");

    auto* token = app.add_subcommand("console-token", "print the token the console in a browser asks for when "
                                                      "serve --http listens beyond loopback");
    token->add_option("--state-dir", common.state_dir, state_help)->type_name("DIR");

    uint32_t baud = 9600;
    auto* demo = app.add_subcommand("demo", "built-in demonstration: two transfers at once over in-process "
                                            "lines, every received file checked");
    demo->add_option("--baud", baud, "speed of the demo's lines")->check(CLI::Range(300u, 10000000u))
        ->capture_default_str();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (version) return host::run_version(common);  // no command needed
        if (const std::string word = first_word(argc, argv); !word.empty() && !is_command(app, word)) {
            std::fprintf(stderr, "razu: unknown command \"%s\" (commands: send, receive, batch, hangup, serve, demo, "
                                 "console-token; "
                                 "see razu --help)\n", word.c_str());
            return host::exit_usage;
        }
        const int rc = app.exit(e);
        if (rc != 0 && json) host::print_json_run_end("refused", e.what(), host::exit_usage);
        return rc == 0 ? 0 : host::exit_usage;
    }
    common.output = json ? host::Output::json : plain ? host::Output::plain : host::Output::automatic;
    common.hangup_cr = !no_cr;
    common.timeout_given = timeout->count() > 0;
    try {
        host::log::configure(quiet     ? host::log::Level::quiet
                             : verbose ? host::log::Level::verbose
                                       : host::log::Level::normal,
                             log_file);
        if (version) return host::run_version(common);
        if (*send) return host::run_send(common, line, files);
        if (*receive) return host::run_receive(common, line, dir);
        if (*batch) return host::run_batch(common, line, list_file);
        if (*hangup) return host::run_hangup(common, hangup_line);
        if (*serve) return host::run_serve(common, config, jobs);
        if (*demo) return host::run_demo(common, baud);
        if (*token) return host::run_console_token(common);
    } catch (const host::UsageError& e) {
        return fail(json, "refused", e.what(), host::exit_usage);
    } catch (const host::UnreachableError& e) {
        if (const int stopped = host::stop_status()) return fail(json, "interrupted", e.what(), stopped);
        return fail(json, "unreachable", e.what(), host::exit_unreachable);
    } catch (const std::exception& e) {
        if (const int stopped = host::stop_status()) return fail(json, "interrupted", e.what(), stopped);
        return fail(json, "failed", e.what(), host::exit_failed);
    }
    return host::exit_usage;
}
