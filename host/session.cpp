#include "host/session.h"

#include <filesystem>

#include "host/dosname.h"
#include "host/errors.h"
#include "host/runner.h"
#include "platform/fossil.h"

namespace host {
namespace fs = std::filesystem;

namespace {

platform::LineAddress parse_address(const ChannelConfig& c) {
    if (c.line.empty()) throw UsageError("channel " + std::to_string(c.number) + " has no line (LIGNE=)");
    try {
        return platform::parse_line_address(c.line);
    } catch (const platform::LineError& e) {
        throw UsageError("channel " + std::to_string(c.number) + ": " + e.what());
    }
}

}  // namespace

Session::Session(const SessionPlan& plan, Reporter& reporter) : plan_(plan), reporter_(reporter) {
    for (size_t i = 0; i < plan.jobs.size(); ++i) {
        const Job& j = plan.jobs[i];
        const ChannelConfig* c = plan.lines.find(j.channel);
        if (!c) throw UsageError("job on channel " + std::to_string(j.channel) + ": no such channel in " +
                                 plan.zodida_name);
        Prepared p;
        auto line = std::make_shared<CountingLine>(line_for(*c));
        const std::string registre = registre_for(j);
        // The dial variant receives into its current directory, not into
        // the one named in register A: its calls run in that directory.
        std::string workdir;
        if (j.variant == Variant::dial && j.mode == JobMode::receive && !j.path.empty())
            workdir = fs::absolute(j.path).string();
        p.channel = std::make_unique<Channel>(j.channel, j, registre, plugin_for(j.variant), line, c->port,
                                              workdir);
        p.state.channel = p.channel.get();
        p.state.label = j.path;
        p.state.total_size = i < plan.job_sizes.size() ? plan.job_sizes[i] : 0;
        const auto kind = parse_address(*c).kind;
        // The sender may still wait for the end after the receiving
        // command is over; the receiver expects nothing once it is done.
        p.policy.wait_for_peer = kind != platform::LineKind::loop && j.mode == JobMode::receive;
        p.policy.hang_up_between_runs = kind == platform::LineKind::tcp_listen || kind == platform::LineKind::serial;
        reporter_.note("channel " + std::to_string(j.channel) + " line " + line->describe());
        prepared_.push_back(std::move(p));
    }
}

Session::~Session() {
    for (const auto& p : prepared_)
        if (p.channel->job().variant == Variant::shunt) platform::fossil::detach(p.channel->port());
    prepared_.clear();
    // WEP runs here, while the platform the plug-ins use is still whole.
    shunt_.reset();
    dial_.reset();
}

const Plugin& Session::plugin_for(Variant v) {
    auto& slot = v == Variant::shunt ? shunt_ : dial_;
    if (!slot) slot = Plugin::load(v, plan_.plugin_dir, plan_.zodida_cfg);
    return *slot;
}

std::shared_ptr<platform::Line> Session::line_for(const ChannelConfig& c) {
    const platform::LineAddress a = parse_address(c);
    if (a.kind != platform::LineKind::loop) {
        try {
            return platform::open_line(a, plan_.open);
        } catch (const platform::LineError& e) {
            throw UsageError("channel " + std::to_string(c.number) + ": " + e.what());
        }
    }
    // loop:N joins this channel to channel N, whose line must be loop: back.
    for (const auto& [owner, end] : loop_ends_)
        if (owner == c.number) return end;
    const ChannelConfig* peer = plan_.lines.find(a.loop_channel);
    if (!peer || peer->number == c.number)
        throw UsageError("channel " + std::to_string(c.number) + ": " + c.line + " names no other channel");
    const platform::LineAddress back = parse_address(*peer);
    if (back.kind != platform::LineKind::loop || back.loop_channel != c.number)
        throw UsageError("channel " + std::to_string(peer->number) + " must have LIGNE=loop:" +
                         std::to_string(c.number) + " to pair with channel " + std::to_string(c.number));
    platform::LoopOptions opts;
    opts.baud = std::max(a.loop_baud, back.loop_baud);
    auto pair = platform::make_loop_pair(opts);
    loops_.push_back(pair);
    loop_ends_.emplace_back(c.number, pair->a());
    loop_ends_.emplace_back(peer->number, pair->b());
    return pair->a();
}

std::string Session::registre_for(const Job& j) const {
    switch (j.mode) {
    case JobMode::hangup: return {};
    case JobMode::receive:
        if (j.path.empty()) return {};
        {
            // The plug-in takes a name that is not a directory for the
            // current one; make the directory so files land where asked.
            std::error_code ec;
            fs::create_directories(j.path, ec);
            if (!fs::is_directory(j.path))
                throw UsageError("receiving directory " + j.path + " cannot be made");
        }
        return dos_name(j.path);
    case JobMode::send:
    case JobMode::batch: return dos_name(j.path);
    }
    return {};
}

int Session::run(RawTerminal* terminal) {
    Runner runner(reporter_);
    runner.use_terminal(terminal);
    for (auto& p : prepared_) runner.add(p.state, p.policy);
    return runner.run();
}

}  // namespace host
