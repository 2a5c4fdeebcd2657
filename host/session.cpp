#include "host/session.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "host/errors.h"
#include "host/listfile.h"
#include "host/runner.h"
#include "platform/dosfile.h"
#include "platform/fossil.h"

namespace host {
namespace fs = std::filesystem;

namespace {

lines::LineAddress parse_address(const ChannelConfig& c) {
    if (c.line.empty()) throw UsageError("channel " + std::to_string(c.number) + " has no line (LIGNE=)");
    try {
        return lines::parse_line_address(c.line);
    } catch (const lines::LineError& e) {
        throw UsageError("channel " + std::to_string(c.number) + ": " + e.what());
    }
}

// An unreadable list is added to the problems instead of thrown, so the remaining jobs are still
// checked.
std::optional<std::string> read_text(const std::string& path, Problems& problems) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        problems.push_back("list " + path + ": " + std::strerror(errno));
        return std::nullopt;
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A server looks again for a job's missing files this often; it tries an
// outgoing line that was not reached again after a gap doubling from the
// first to the last. A try runs beside the host's loop, which looks at it
// this often meanwhile.
constexpr auto files_check = std::chrono::seconds(2);
constexpr auto first_connect_gap = std::chrono::seconds(1);
constexpr auto last_connect_gap = std::chrono::seconds(60);
constexpr auto connect_look = std::chrono::milliseconds(100);

bool outgoing(lines::LineKind kind) {
    return kind == lines::LineKind::tcp || kind == lines::LineKind::ws || kind == lines::LineKind::wss;
}

// The line of a server's outgoing channel until its peer is reached: no
// carrier, nothing moves.
class UnopenedLine : public platform::Line {
public:
    explicit UnopenedLine(std::string address) : address_(std::move(address)) {}
    size_t read(uint8_t*, size_t) override { return 0; }
    size_t write(const uint8_t*, size_t) override { return 0; }
    bool carrier() const override { return false; }
    void hangup() override {}
    std::string describe() const override { return address_; }

private:
    std::string address_;
};

// Where a caller comes from: a listener's socket, a pty's or serial
// line's carrier; an outgoing or in-process line has its peer from the start.
LinePolicy::CallerWait caller_wait_of(lines::LineKind kind) {
    switch (kind) {
    case lines::LineKind::tcp_listen:
    case lines::LineKind::ws_listen: return LinePolicy::CallerWait::listener;
    case lines::LineKind::pty:
    case lines::LineKind::serial: return LinePolicy::CallerWait::carrier;
    default: return LinePolicy::CallerWait::none;
    }
}

// Whether a line shows its caller's hang-up: a socket's close, a serial
// line's carrier unless taken as always up. A pty's other end may stay
// open after its program has ended (a relay holds it).
bool shows_hangup(lines::LineKind kind, bool ignore_dcd) {
    switch (kind) {
    case lines::LineKind::serial: return !ignore_dcd;
    case lines::LineKind::pty:
    case lines::LineKind::loop: return false;
    default: return true;
    }
}

}  // namespace

Session::Session(const SessionPlan& plan, Reporter& reporter) : plan_(plan), reporter_(reporter) {
    // Every job is checked before any line opens.
    Problems problems;
    std::vector<Planned> planned;
    for (const Job& j : plan.jobs) {
        if (!plan.lines.find(j.channel))
            throw UsageError("job on channel " + std::to_string(j.channel) + ": no such channel in " +
                             plan.zodida_name);
        if (const std::string why = version_cap_problem(j, *plan.lines.find(j.channel)); !why.empty())
            throw UsageError(named(j, why));
        Problems mine;
        planned.push_back(plan_job(j, mine));
        Pending& waiting = pending_.emplace_back();
        waiting.files = plan.start_with_what_serves && !mine.empty();
        waiting.next_try = first_connect_gap;
        if (waiting.files) continue;
        for (const auto& p : mine) problems.push_back(named(j, p));
    }
    refuse_if_any(problems);
    install_drives();
    for (size_t i = 0; i < plan.jobs.size(); ++i) {
        const Job& j = plan.jobs[i];
        const ChannelConfig& c = *plan.lines.find(j.channel);
        Prepared p;
        // A 7-bit line answers a websocket caller that speaks text frames in
        // text, and so does a dial-up channel of any width: such a caller
        // is a 7-bit peer, which never takes up the 8-bit versions.
        const bool seven_bit = j.variant == Variant::dial || c.data_bits == 7;
        const auto kind = parse_address(c).kind;
        pending_[i].seven_bit = seven_bit;
        pending_[i].line = plan.start_with_what_serves && outgoing(kind);
        auto line = std::make_shared<CountingLine>(pending_[i].line ? std::make_shared<UnopenedLine>(c.line)
                                                                    : line_for(c, seven_bit));
        p.channel = std::make_unique<Channel>(j.channel, j, planned[i].registre, plugin_for(j.variant), line, c.port,
                                              planned[i].workdir);
        p.channel->set_parameters(command_parameters(j, c));
        p.channel->set_hangup_cr(plan.hangup_cr);
        p.state.channel = p.channel.get();
        p.state.label = j.files.empty() ? j.path : j.files.front() + (j.files.size() > 1 ? " ..." : "");
        p.state.address = c.line;
        p.state.directory = planned[i].directory;
        p.state.to_send = planned[i].to_send;
        p.state.sources = planned[i].sources;
        p.state.later_lists = planned[i].later_lists;
        p.state.total_size = planned[i].total_size;
        if (pending_[i].files || pending_[i].line)
            p.state.ready = [this, i](ChannelState& s) { return ready_job(i, s); };
        // The sender may still wait for the end after the receiving
        // command is over; the receiver expects nothing once it is done.
        p.policy.wait_for_peer = kind != lines::LineKind::loop && j.mode == JobMode::receive;
        p.policy.hang_up_between_runs = kind == lines::LineKind::tcp_listen ||
                                        kind == lines::LineKind::ws_listen || kind == lines::LineKind::serial;
        p.policy.caller_wait = caller_wait_of(kind);
        p.policy.hangup_seen = shows_hangup(kind, plan.open.ignore_dcd);
        reporter_.note("channel " + std::to_string(j.channel) + " line " + line->describe());
        if (kind == lines::LineKind::tcp_listen || kind == lines::LineKind::ws_listen)
            reporter_.note("channel " + std::to_string(j.channel) + ": " +
                           lines::exposure_text(parse_address(c), open_options_for(c).allow));
        prepared_.push_back(std::move(p));
    }
}

Session::~Session() {
    // Detaching needs the port number held by the channel, so it comes before prepared_ is
    // cleared.
    for (const auto& p : prepared_)
        if (p.channel->job().variant == Variant::shunt) platform::fossil::detach(p.channel->port());
    // Each channel was built with a reference to its plug-in, so the channels go first.
    prepared_.clear();
    // WEP runs here, while the platform the plug-ins use is still whole.
    shunt_.reset();
    dial_.reset();
    platform::dos::clear_drives();
    if (!scratch_.empty()) {
        // The error_code form reports a failed removal without throwing, which a destructor must
        // not do.
        std::error_code ec;
        fs::remove_all(scratch_, ec);
    }
}

const Plugin& Session::plugin_for(Variant v) {
    auto& slot = v == Variant::shunt ? shunt_ : dial_;
    if (!slot)
        slot = Plugin::load(v, plan_.plugin_dir, plan_.zodida_cfg, [&r = reporter_](const std::string& t) { r.note(t); });
    return *slot;
}

// The command line's options, with the channel's own allowed callers
// added and the line's messages going to the reporter.
lines::OpenOptions Session::open_options_for(const ChannelConfig& c) const {
    lines::OpenOptions o = plan_.open;
    for (const auto& rule : c.allow) o.allow.push_back(lines::parse_allow_rule(rule));
    Reporter& r = reporter_;
    const int number = c.number;
    o.note = [&r, number](const std::string& text) { r.note("channel " + std::to_string(number) + ": " + text); };
    return o;
}

lines::OpenOptions Session::line_options(const ChannelConfig& c, bool seven_bit) const {
    lines::OpenOptions options = open_options_for(c);
    options.websocket.text_replies = seven_bit;
    return options;
}

std::shared_ptr<platform::Line> Session::line_for(const ChannelConfig& c, bool seven_bit) {
    const lines::LineAddress a = parse_address(c);
    if (a.kind == lines::LineKind::serial && a.frame_given && c.data_bits != 0 && c.data_bits != a.frame.data_bits)
        throw UsageError("channel " + std::to_string(c.number) + ": line " + c.line + " has " +
                         std::to_string(a.frame.data_bits) + " data bits but the channel is set to " +
                         std::to_string(c.data_bits) + " (DATA= or --data-bits)");
    if (a.kind != lines::LineKind::loop) {
        try {
            return lines::open_line(a, line_options(c, seven_bit));
        } catch (const lines::LineError& e) {
            // A peer that cannot be reached is a failure of the line, not
            // of the command line.
            const std::string what = "channel " + std::to_string(c.number) + ": " + e.what();
            if (outgoing(a.kind)) throw UnreachableError(what);
            throw UsageError(what);
        }
    }
    // loop:N joins this channel to channel N, whose line must be loop: back.
    for (const auto& [owner, end] : loop_ends_)
        if (owner == c.number) return end;
    const ChannelConfig* peer = plan_.lines.find(a.loop_channel);
    if (!peer || peer->number == c.number)
        throw UsageError("channel " + std::to_string(c.number) + ": " + c.line + " names no other channel");
    const lines::LineAddress back = parse_address(*peer);
    if (back.kind != lines::LineKind::loop || back.loop_channel != c.number)
        throw UsageError("channel " + std::to_string(peer->number) + " must have LIGNE=loop:" +
                         std::to_string(c.number) + " to pair with channel " + std::to_string(c.number));
    lines::LoopOptions opts;
    opts.baud = std::max(a.loop_baud, back.loop_baud);
    auto pair = lines::make_loop_pair(opts);
    loops_.push_back(pair);
    loop_ends_.emplace_back(c.number, pair->a());
    loop_ends_.emplace_back(peer->number, pair->b());
    return pair->a();
}

namespace {

// What the job's channel can send: version "5" files on a channel that
// offers it (either plug-in: razu tells the dial-up one its data bits).
uint64_t largest_file_of(const ChannelConfig& c) {
    const bool wide = c.data_bits == 8 && (c.max_version == 0 || c.max_version >= 5);
    return wide ? largest_wide_file : largest_file;
}

}  // namespace

Session::Planned Session::plan_job(const Job& j, Problems& problems) {
    Planned out;
    const size_t before = problems.size();
    const ChannelConfig* line = plan_.lines.find(j.channel);
    const uint64_t largest = line != nullptr ? largest_file_of(*line) : largest_file;
    switch (j.mode) {
    case JobMode::hangup: break;
    case JobMode::receive: {
        check_receiving_directory(j.path, problems);
        if (problems.size() > before) break;
        out.directory = fs::absolute(j.path.empty() ? "." : j.path).lexically_normal().string();
        out.registre = drives_.drive_of(out.directory);
        // The dial variant receives into its current directory, not into
        // the one named in register A: its calls run in that directory.
        if (j.variant == Variant::dial) out.workdir = out.directory;
        break;
    }
    case JobMode::send:
        if (auto f = check_file_to_send(j.path, j.variant, drives_, problems, largest)) {
            out.registre = f->dos;
            out.to_send.push_back(f->dos.substr(drive_prefix));
            out.sources.push_back(fs::absolute(f->path).lexically_normal().string());
            out.total_size = f->size;
        }
        break;
    case JobMode::batch: {
        std::vector<std::string> paths = j.files;
        if (paths.empty()) {
            const auto text = read_text(j.path, problems);
            if (!text) break;
            try {
                paths = read_list_file(*text, j.path);
            } catch (const UsageError& e) {
                problems.push_back(e.what());
                break;
            }
        }
        std::vector<std::string> dos_files;
        for (const auto& path : paths) {
            if (auto f = check_file_to_send(path, j.variant, drives_, problems, largest)) {
                dos_files.push_back(f->dos);
                out.to_send.push_back(f->dos.substr(drive_prefix));
                out.sources.push_back(fs::absolute(f->path).lexically_normal().string());
                out.total_size += f->size;
            }
        }
        if (problems.size() != before) break;
        const auto lists = plugin_list_files(dos_files);
        out.registre = write_list(j, lists[0], 0);
        for (size_t k = 1; k < lists.size(); ++k) out.later_lists.push_back(write_list(j, lists[k], k));
        break;
    }
    }
    return out;
}

// Hands the drives to the plug-ins' file layer, naming the new ones.
void Session::install_drives() {
    drives_.install();
    for (size_t k = drives_noted_; k < drives_.drives().size(); ++k)
        reporter_.note(std::string("drive ") + drives_.drives()[k].first + ": is " + drives_.drives()[k].second);
    drives_noted_ = drives_.drives().size();
}

// In a server, says which job a problem belongs to.
std::string Session::named(const Job& j, const std::string& problem) const {
    if (plan_.jobs.size() == 1 && plan_.jobs_name.empty()) return problem;
    return "channel " + std::to_string(j.channel) + (plan_.jobs_name.empty() ? "" : " (" + plan_.jobs_name + ")") +
           ": " + problem;
}

// A server's job that was not ready: its files first, then its line.
Readiness Session::ready_job(size_t i, ChannelState& s) {
    Pending& p = pending_[i];
    if (p.files) {
        const std::string problem = ready_files(i, s);
        if (!problem.empty()) return {problem, plan_.jobs[i].repeat, files_check};
        p.files = false;
    }
    if (p.line) return ready_line(i);
    return {};
}

// A try of a server's outgoing line takes up to the connect limit (a peer
// that does not answer, a slow handshake): it runs on a thread of its own,
// so the other channels, the listeners and the console go on meanwhile.
// The line is handed to the loop only once the try is over; the try's
// thread writes no log.
Readiness Session::ready_line(size_t i) {
    Pending& p = pending_[i];
    const ChannelConfig& c = *plan_.lines.find(plan_.jobs[i].channel);
    if (!p.connecting.valid()) {
        lines::OpenOptions options = line_options(c, p.seven_bit);
        options.note = nullptr;
        p.connecting = std::async(std::launch::async, [address = parse_address(c), options] {
            return lines::open_line(address, options);
        });
        if (p.problem.empty()) p.problem = "channel " + std::to_string(c.number) + ": connecting to " + c.line;
    }
    if (p.connecting.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return {p.problem, true, connect_look};
    try {
        prepared_[i].channel->line().set_inner(p.connecting.get());
        p.line = false;
        return {};
    } catch (const std::exception& e) {
        p.problem = "channel " + std::to_string(c.number) + ": " + e.what();
        const Readiness r{p.problem, true, p.next_try};
        p.next_try = std::min<Clock::duration>(2 * p.next_try, last_connect_gap);
        return r;
    }
}

std::string Session::ready_files(size_t i, ChannelState& s) {
    const Job& j = plan_.jobs[i];
    Problems problems;
    Planned p;
    try {
        p = plan_job(j, problems);
    } catch (const std::exception& e) {  // every drive letter taken, a list that cannot be written
        problems.push_back(e.what());
    }
    if (!problems.empty()) {
        std::string all;
        for (const auto& problem : problems) all += (all.empty() ? "" : "; ") + named(j, problem);
        return all;
    }
    install_drives();
    prepared_[i].channel->set_files(p.registre, p.workdir);
    s.directory = p.directory;
    s.to_send = p.to_send;
    s.sources = p.sources;
    s.later_lists = p.later_lists;
    s.total_size = p.total_size;
    return {};
}

// List `index` of a batch as the plug-in reads it, in a scratch directory
// of this session that has a drive of its own.
std::string Session::write_list(const Job& j, const std::string& list, size_t index) {
    if (scratch_.empty()) {
        std::string t = (fs::temp_directory_path() / "razu-list-XXXXXX").string();
        if (!::mkdtemp(t.data())) throw HostError(std::string("cannot make a scratch directory: ") + std::strerror(errno));
        scratch_ = t;
    }
    const std::string name =
        "LISTE" + std::to_string(j.channel) + (index == 0 ? "" : "_" + std::to_string(index)) + ".TXT";
    std::ofstream out(fs::path(scratch_) / name, std::ios::binary);
    out << list;
    if (!out.flush()) throw HostError("cannot write the list file in " + scratch_);
    return drives_.drive_of(scratch_) + name;
}

RunEnd Session::run(RawTerminal* terminal, PollGuest* guest) {
    Runner runner(reporter_, plan_.run);
    runner.use_terminal(terminal);
    runner.use_guest(guest);
    for (auto& p : prepared_) runner.add(p.state, p.policy);
    return runner.run();
}

}  // namespace host
