#include "host/commands.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "host/config.h"
#include "host/console_token.h"
#include "host/end_reason.h"
#include "host/errors.h"
#include "host/log.h"
#include "host/runner.h"
#include "host/session.h"
#include "host/web_console.h"
#include "platform/console.h"

namespace host {

namespace {

void on_stop_signal(int signal) { Runner::request_stop(signal); }

void install_signals() {
    // With SIGPIPE ignored, writing to a closed pipe or socket fails with an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
}


std::string read_file(const std::string& path, const char* what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError(std::string("cannot read ") + what + " " + path + ": " + std::strerror(errno));
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// serve's zodida.cfg. Without one, razu says where it looked and what to
// write, before the line-shunt plug-in, which would only say it is missing.
std::string read_line_config_file(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        throw UsageError("no line configuration " + std::filesystem::absolute(path, ec).lexically_normal().string() +
                         " (--config FILE names another): write one, for example, for one channel that takes "
                         "files from callers on this machine:\n"
                         "  NOMBRE=1\n"
                         "  VOIE=1 RECEPTION 1\n"
                         "  DATA=8\n"
                         "  LIGNE=tcp-listen:127.0.0.1:5001\n"
                         "NOMBRE= the number of channels, then for each a VOIE= line (LABEL WORD PORT, the port "
                         "from 1), its DATA= (7 or 8 data bits) and its LIGNE= (the line address); see the user guide");
    return read_file(path, "configuration");
}

// The console in a browser, for serve --http: every channel with a line,
// with its job when it has one. Beyond loopback it asks for the token,
// unless --http-open.
std::unique_ptr<WebConsole> make_web_console(const CommonOptions& common, const SessionPlan& plan,
                                             const std::vector<lines::AllowRule>& allow) {
    std::vector<WebChannel> channels;
    for (const auto& c : plan.lines.channels) {
        if (c.line.empty()) continue;
        WebChannel w{c.number, c.line, std::nullopt};
        for (const auto& j : plan.jobs)
            if (j.channel == c.number) w.job = j;
        channels.push_back(w);
    }
    for (const auto& root : common.web_roots)
        if (std::error_code ec; !std::filesystem::is_directory(root, ec))
            throw UsageError("--web-root " + root + ": not a directory");
    const HttpAddress address = parse_http_address(common.http);
    const bool token_asked = !common.http_open && !is_loopback_host(address.host);
    return std::make_unique<WebConsole>(address, allow,
                                        common.web_roots.empty() ? default_web_roots() : common.web_roots, channels,
                                        token_asked ? console_token(state_directory(common.state_dir)) : "");
}

// Runs a session with the reporter the output asks for: the console when
// standard output is a terminal, else plain lines, or JSON; and the
// console in a browser with serve --http.
int run_session(const CommonOptions& common, SessionPlan plan, bool run_end = true) {
    install_signals();
    plan.plugin_dir = common.plugin_dir.empty() ? default_plugin_directory() : common.plugin_dir;
    plan.open = common.open;
    plan.open.stop_requested = &Runner::stop_pending;
    plan.open.connect_timeout_ms = static_cast<uint32_t>(std::clamp(common.connect_timeout_seconds, 0.001, 3600.0) * 1000);
    plan.open.allow.clear();
    for (const auto& a : common.allow) {
        try {
            plan.open.allow.push_back(lines::parse_allow_rule(a));
        } catch (const lines::LineError& e) {
            throw UsageError(std::string("--allow: ") + e.what());
        }
    }
    if (common.timeout_seconds < 0) throw UsageError("--timeout must be 0 (no limit) or a number of seconds");
    plan.run.no_progress_limit = std::chrono::seconds(common.timeout_seconds);
    if (common.timeout_given) plan.run.caller_wait_limit = plan.run.no_progress_limit;
    plan.hangup_cr = common.hangup_cr;
    const bool console = common.output == Output::automatic && ::isatty(STDOUT_FILENO);
    // The log follows every session; the console or JSON, when asked, goes
    // to standard output beside it.
    std::unique_ptr<Reporter> reporter = make_plain_reporter();
    if (common.output == Output::json) reporter = make_pair_reporter(make_json_reporter(), std::move(reporter));
    if (console) reporter = make_pair_reporter(make_console_reporter(), std::move(reporter));
    WebConsole* web = nullptr;
    if (!common.http.empty()) {
        auto w = make_web_console(common, plan, plan.open.allow);
        web = w.get();
        reporter = make_pair_reporter(std::move(w), std::move(reporter));
        web->report_to(*reporter);
        reporter->note("web console at " + web->url() + " (web root " + web->roots_text() + "): " + web->exposure());
        if (web->file_for("/index.html").empty())
            reporter->note("web console: no index.html in the web root, so / answers 404 (see --web-root)");
        if (web->asks_token())
            reporter->note("web console: the token is in " + console_token_file(state_directory(common.state_dir)) +
                           " (razu console-token prints it): open " + web->url() +
                           "?token=TOKEN once, or send the header Authorization: Bearer TOKEN");
        if (!web->has_transfer_engine())
            reporter->note("web console: this razu has no transfer page engine (razu-transfer.js and .wasm, "
                           "built by the wasm preset): the transfer page says it cannot send or receive");
    }
    log::hold_stderr(console && ::isatty(STDERR_FILENO));
    // The plug-ins' blank console lines space their screen: no event.
    platform::console::set_sink([&](const std::string& line) {
        if (!line.empty()) reporter->note(line);
    });
    RunEnd end;
    {
        Session session(plan, *reporter);
        std::unique_ptr<RawTerminal> terminal;
        if (console && ::isatty(STDIN_FILENO)) terminal = std::make_unique<RawTerminal>(STDIN_FILENO);
        end = session.run(terminal.get(), web);
    }
    log::hold_stderr(false);
    platform::console::set_sink([](const std::string& line) {
        if (!line.empty()) log::event(line);
    });
    // After the plug-ins' farewells: the run's end is the last line.
    if (end.interrupted && end.resumable && !plan.run.stop_is_success)
        log::failure("razu: interrupted; run the same command again to resume");
    if (common.output == Output::json && run_end)
        print_json_run_end(end.interrupted ? "interrupted" : end.status == 0 ? "completed" : "failed",
                           end.interrupted     ? stop_reason()
                           : end.status == 0 ? ""
                                             : "a command ended without completing (see its end event)",
                           end.status);
    return end.status;
}

// The data bits of the line-shunt plug-in: --data-bits, else those of a
// serial line's frame (7E1, 8N1), else 8. Both given must agree.
int data_bits_for(const LineOptions& o) {
    if (o.data_bits != 0 && o.data_bits != 7 && o.data_bits != 8) throw UsageError("--data-bits must be 7 or 8");
    lines::LineAddress a;
    try {
        a = lines::parse_line_address(o.line);
    } catch (const lines::LineError&) {
        return o.data_bits == 0 ? 8 : o.data_bits;  // check_line names the fault
    }
    if (a.kind != lines::LineKind::serial || !a.frame_given) return o.data_bits == 0 ? 8 : o.data_bits;
    const int frame_bits = a.frame.data_bits;
    if (o.data_bits != 0 && o.data_bits != frame_bits)
        throw UsageError("--data-bits " + std::to_string(o.data_bits) + " contradicts the line's frame in " + o.line +
                         " (" + std::to_string(frame_bits) + " data bits)");
    if (frame_bits != 7 && frame_bits != 8)
        throw UsageError("--line " + o.line + ": the plug-ins need 7 or 8 data bits, not " + std::to_string(frame_bits));
    return frame_bits;
}

void check_line(const std::string& line) {
    try {
        if (lines::parse_line_address(line).kind == lines::LineKind::loop)
            throw UsageError("--line " + line + ": loop: lines join two channels of razu serve or razu demo");
    } catch (const lines::LineError& e) {
        throw UsageError(std::string("--line: ") + e.what());
    }
}

// One channel, the PC side: channel 1 on port 1.
SessionPlan one_channel(const CommonOptions& common, const LineOptions& o, Job job) {
    check_line(o.line);
    const int data_bits = data_bits_for(o);
    SessionPlan plan;
    plan.zodida_cfg = make_line_config(1, data_bits, common.max_version);
    plan.lines = parse_line_config(plan.zodida_cfg, "zodida.cfg");
    plan.lines.channels[0].line = o.line;
    job.channel = 1;
    job.variant = o.variant;
    plan.jobs.push_back(job);
    return plan;
}

}  // namespace

int run_send(const CommonOptions& common, const LineOptions& line, const std::vector<std::string>& files) {
    if (files.size() == 1)
        return run_session(common, one_channel(common, line, Job{1, line.variant, JobMode::send, files[0], false, {}}));
    if (line.variant == Variant::dial)
        throw UsageError("the dial variant sends one file at a time; use --variant shunt for a batch");
    return run_session(common, one_channel(common, line, Job{1, line.variant, JobMode::batch, "", false, files}));
}

int run_receive(const CommonOptions& common, const LineOptions& line, const std::string& dir) {
    return run_session(common, one_channel(common, line, Job{1, line.variant, JobMode::receive, dir, false, {}}));
}

int run_batch(const CommonOptions& common, const LineOptions& line, const std::string& list_file) {
    if (line.variant == Variant::dial) throw UsageError("the dial variant has no batch mode");
    return run_session(common, one_channel(common, line, Job{1, Variant::shunt, JobMode::batch, list_file, false, {}}));
}

int run_hangup(const CommonOptions& common, const std::string& line) {
    LineOptions o;
    o.line = line;
    o.variant = Variant::dial;
    return run_session(common, one_channel(common, o, Job{1, Variant::dial, JobMode::hangup, "", false, {}}));
}

namespace {

// The plug-in's version as its start-up line gives it ("... Version ß3.10
// installée", the beta sign marking a beta).
std::string version_in_banner(const std::vector<std::string>& lines) {
    const std::string key = "Version ", beta = "\xC3\x9F", tail = " install";
    for (const auto& l : lines) {
        const size_t at = l.find(key);
        if (at == std::string::npos) continue;
        std::string v = l.substr(at + key.size());
        // Without the tail, find gives npos and the rest of the line is kept. "Version ß3.10
        // installée" gives "ß3.10", then "3.10 (beta)"; the sign is two bytes in UTF-8.
        v = v.substr(0, v.find(tail));
        if (v.rfind(beta, 0) == 0) v = v.substr(beta.size()) + " (beta)";
        return v;
    }
    return "unknown (no version in its start-up line)";
}

}  // namespace

int run_console_token(const CommonOptions& common) {
    const std::string dir = state_directory(common.state_dir);
    const auto token = stored_console_token(dir);
    if (!token) {
        log::fatal("razu: no console token in " + dir + " yet: razu serve --http HOST:PORT makes it when it "
                   "listens beyond loopback");
        return exit_usage;
    }
    std::printf("%s\n", token->c_str());
    return 0;
}

int run_version(const CommonOptions& common) {
    std::printf("razu %s\n", RAZU_VERSION);
    const std::string dir = common.plugin_dir.empty() ? default_plugin_directory() : common.plugin_dir;
    int status = exit_completed;
    for (const Variant v : {Variant::shunt, Variant::dial}) {
        std::vector<std::string> lines;
        platform::console::set_sink([&](const std::string& line) { lines.push_back(line); });
        try {
            Plugin::load(v, dir, make_line_config(1, 8)).reset();
            std::printf("%s (%s) %s\n", plugin_file(v), v == Variant::shunt ? "line shunt" : "dial-up",
                        version_in_banner(lines).c_str());
        } catch (const HostError& e) {
            std::printf("%s: %s\n", plugin_file(v), e.what());
            status = exit_failed;
        }
    }
    platform::console::set_sink([](const std::string& line) {
        if (!line.empty()) log::event(line);
    });
    return status;
}

int stop_status() { return Runner::stop_pending() ? exit_for_signal(Runner::stop_signal()) : 0; }

std::string stop_reason() {
    return Runner::stop_signal() == SIGTERM ? "stopped by SIGTERM" : "stopped by SIGINT (Ctrl-C)";
}

int run_serve(const CommonOptions& common, const std::string& config, const std::string& jobs, bool run_end) {
    SessionPlan plan;
    plan.run.stop_is_success = true;
    plan.start_with_what_serves = true;
    plan.zodida_cfg = read_line_config_file(config);
    plan.zodida_name = config;
    plan.lines = parse_line_config(plan.zodida_cfg, config);
    for (const auto& warning : plan.lines.warnings) log::event("razu: warning: " + warning);
    if (common.max_version != 0) plan.zodida_cfg = cap_versions(plan.zodida_cfg, plan.lines, common.max_version);
    if (!jobs.empty()) {
        plan.jobs = parse_jobs(read_file(jobs, "jobs file"), jobs);
        plan.jobs_name = jobs;
    } else {
        // No jobs file: every channel with a line receives, call after call.
        for (const auto& c : plan.lines.channels)
            if (!c.line.empty()) plan.jobs.push_back(Job{c.number, Variant::shunt, JobMode::receive, "", true, {}});
        if (plan.jobs.empty()) throw UsageError(config + ": no channel has a line (LIGNE=)");
    }
    return run_session(common, std::move(plan), run_end);
}

}  // namespace host
