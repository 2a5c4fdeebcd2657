// A set of channels with their lines and jobs, ready to run: the common
// ground of every command.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "host/channel.h"
#include "host/checks.h"
#include "host/config.h"
#include "host/drives.h"
#include "host/plugin.h"
#include "host/report.h"
#include "host/runner.h"
#include "host/terminal.h"
#include "lines/endpoints.h"
#include "lines/loopline.h"

namespace host {

struct SessionPlan {
    std::string zodida_cfg;  // the text the line-shunt plug-in reads
    std::string zodida_name = "zodida.cfg";
    LineConfig lines;        // the host's view of the same text
    std::vector<Job> jobs;
    std::string jobs_name;   // the jobs file of razu serve ("" for one command)
    // razu serve: a job whose files cannot serve waits for them, or fails
    // at its turn, rather than stopping the server before it starts.
    bool start_with_what_serves = false;
    std::string plugin_dir;
    lines::OpenOptions open;
    RunOptions run;
    bool hangup_cr = true;  // a carriage return after "ATH0"
};

class Session {
public:
    // Checks every file and directory of the jobs, maps their directories
    // to DOS drives, then opens the lines, loads the plug-ins the jobs need
    // and prepares the channels. Throws UsageError (bad configuration, a
    // file or directory that cannot serve, naming each) or HostError.
    Session(const SessionPlan& plan, Reporter& reporter);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs every job to its end (or a stop). The guest (the
    // web console) shares the host's poll.
    RunEnd run(RawTerminal* terminal, PollGuest* guest = nullptr);

private:
    struct Prepared {
        std::unique_ptr<Channel> channel;
        ChannelState state;
        LinePolicy policy;
    };
    // What a job hands the plug-in, checked before any line opens.
    struct Planned {
        std::string registre;  // register A (code page 437)
        std::string workdir;   // directory of the plug-in's calls ("" = razu's)
        std::string directory; // receiving: the absolute directory
        std::vector<std::string> to_send;  // DOS names of the files to send
        std::vector<std::string> sources;  // and their absolute Linux paths
        std::vector<std::string> later_lists;  // a batch's lists after the first (register A)
        uint64_t total_size = 0;
    };
    std::shared_ptr<platform::Line> line_for(const ChannelConfig& c, bool seven_bit);
    Planned plan_job(const Job& j, Problems& problems);
    // What job i of a server still needs before it starts. ready_files
    // plans it again and hands its channel and state the result (what is
    // wrong with its files, "" when they serve); ready_line tries its
    // outgoing line off the host's loop and says how that stands.
    Readiness ready_job(size_t i, ChannelState& s);
    std::string ready_files(size_t i, ChannelState& s);
    Readiness ready_line(size_t i);
    lines::OpenOptions line_options(const ChannelConfig& c, bool seven_bit) const;
    std::string named(const Job& j, const std::string& problem) const;
    void install_drives();
    std::string write_list(const Job& j, const std::string& list, size_t index);
    lines::OpenOptions open_options_for(const ChannelConfig& c) const;
    const Plugin& plugin_for(Variant v);

    const SessionPlan& plan_;
    Reporter& reporter_;
    std::unique_ptr<Plugin> shunt_, dial_;
    std::vector<std::shared_ptr<lines::LoopPair>> loops_;
    std::vector<std::pair<int, std::shared_ptr<platform::Line>>> loop_ends_;
    std::vector<Prepared> prepared_;
    struct Pending {
        bool files = false;  // its files could not serve yet
        bool line = false;   // its outgoing line is not connected yet
        bool seven_bit = false;
        Clock::duration next_try{};  // the gap before the next try of the line
        std::future<std::shared_ptr<platform::Line>> connecting;  // a try under way, off the host's loop
        std::string problem;  // what holds the line up: the try under way, or why the last one failed
    };
    std::vector<Pending> pending_;
    DriveMap drives_;
    size_t drives_noted_ = 0;  // the drives the log has named
    std::string scratch_;  // the list files razu writes for the plug-in
};

}  // namespace host
