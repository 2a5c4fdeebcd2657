// A set of channels with their lines and jobs, ready to run: the common
// ground of every command.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/channel.h"
#include "host/config.h"
#include "host/plugin.h"
#include "host/report.h"
#include "host/runner.h"
#include "host/terminal.h"
#include "platform/endpoints.h"

namespace host {

struct SessionPlan {
    std::string zodida_cfg;  // the text the line-shunt plug-in reads
    std::string zodida_name = "zodida.cfg";
    LineConfig lines;        // the host's view of the same text
    std::vector<Job> jobs;
    std::vector<uint64_t> job_sizes;  // bytes each job sends, when known (may be empty)
    std::string plugin_dir;
    platform::OpenOptions open;
};

class Session {
public:
    // Opens the lines, loads the plug-ins the jobs need and prepares the
    // channels. Throws UsageError (bad configuration) or HostError.
    Session(const SessionPlan& plan, Reporter& reporter);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs every job to its end; returns the exit status.
    int run(RawTerminal* terminal);

private:
    struct Prepared {
        std::unique_ptr<Channel> channel;
        ChannelState state;
        LinePolicy policy;
    };
    std::shared_ptr<platform::Line> line_for(const ChannelConfig& c);
    std::string registre_for(const Job& j) const;
    const Plugin& plugin_for(Variant v);

    const SessionPlan& plan_;
    Reporter& reporter_;
    std::unique_ptr<Plugin> shunt_, dial_;
    std::vector<std::shared_ptr<platform::LoopPair>> loops_;
    std::vector<std::pair<int, std::shared_ptr<platform::Line>>> loop_ends_;
    std::vector<Prepared> prepared_;
};

}  // namespace host
