// What the host tells the user about its channels: plain lines, JSON
// events, or the console drawn on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/channel.h"
#include "host/cycle_clock.h"
#include "host/end_reason.h"
#include "host/outcome.h"

namespace host {

// What stops a job from starting: "" when nothing does; else whether it
// tries again, and when.
struct Readiness {
    std::string problem;
    bool retry = false;
    Clock::duration retry_after{};
};

// A channel with what the host knows around it.
struct ChannelState {
    Channel* channel = nullptr;
    std::string label;            // what the command works on, as the user named it
    std::string address;          // the line address as configured
    std::string directory;        // receiving: where the files land (absolute)
    std::vector<std::string> to_send;  // sending: the DOS names of the files, in order
    std::vector<std::string> sources;  // sending: their Linux paths (absolute)
    // A batch of more than one list: register A of each list after the
    // first, run one after the other on the same caller.
    std::vector<std::string> later_lists;
    size_t left_out = 0;               // files of the batch the run did not send
    HostEnd host_end;                  // why the host ended the command, if it did
    std::string reason;                // the system's word beside a failure text
    uint64_t total_size = 0;      // bytes to send, when known
    Clock::time_point started{};
    // When the call's first byte moved (a file byte, or the peer's first
    // byte on the line): rates and seconds count from here, not from the
    // wait for a caller; unset before.
    Clock::time_point first_byte{};
    Clock::time_point ended{};
    // Every file of the command so far, lists and sessions of one batch
    // together, in the order they ended.
    std::vector<FileOutcome> files;
    bool final_file_reported = false;  // the final text's file had its file_ended
    bool interrupted = false;          // the run was stopped (SIGINT, SIGTERM)
    // A job of a server that was not ready when the server started (its
    // files could not serve, its outgoing line was not reached): readies
    // it before each start, until it is.
    std::function<Readiness(ChannelState&)> ready;
};

struct ProgressFigures {
    uint64_t bytes = 0;     // file bytes: read to be sent, or written, each once
    int percent = -1;       // -1 unknown
    double seconds = 0;     // since the first byte
    double rate = -1;       // bytes per second; -1 unknown (no byte yet, or no time measurable)
    double seconds_left = -1;
};
ProgressFigures progress_of(const ChannelState& s, Clock::time_point now);
// A channel whose command a stop (SIGINT, SIGTERM) ended before it completed.
bool ended_by_stop(const ChannelState& s);
// Why the command failed, for the user: the host's reason and the
// system's word, each when there is one.
std::string failure_reason(const ChannelState& s);

class Reporter {
public:
    virtual ~Reporter() = default;
    virtual void note(const std::string& utf8) = 0;  // host messages, plug-in console lines
    virtual void started(const ChannelState& s) = 0;
    virtual void status(const ChannelState& s) = 0;
    virtual void ended(const ChannelState& s) = 0;
    // A file of the command completed, or was left out of a batch.
    virtual void file_ended(const ChannelState& s, const FileOutcome& f) = 0;
    // The command is over, every run of it (s.files holds its files).
    virtual void summary(const ChannelState&) {}
    // Called once next_tick() has come; reporters pace themselves.
    virtual void tick(const std::vector<ChannelState>& all, Clock::time_point now) = 0;
    // When the reporter wants its next tick even if no line moves; never
    // in the past once tick() has been called.
    virtual Clock::time_point next_tick() const { return Clock::time_point::max(); }
    virtual void finish(const std::vector<ChannelState>&) {}
};

// One event of the JSON stream: its kind ("start", "status", "progress",
// "end", "summary", "note"), its channel (0 for none) and the object itself.
struct JsonEvent {
    std::string kind;
    int channel = 0;
    std::string json;
};

// The log: one timestamped line per event (see host/log.h).
std::unique_ptr<Reporter> make_plain_reporter();
// The JSON events, one object a line on standard output, or to a sink.
std::unique_ptr<Reporter> make_json_reporter();
std::unique_ptr<Reporter> make_json_reporter(std::function<void(const JsonEvent&)> sink);
// Draws text page 0 and one line per channel on the terminal.
std::unique_ptr<Reporter> make_console_reporter();
// Hands every event to both, first to first.
std::unique_ptr<Reporter> make_pair_reporter(std::unique_ptr<Reporter> first, std::unique_ptr<Reporter> second);

std::string json_escape(const std::string& utf8);
// Prints the JSON end event of a whole run (channel 0), the last line of
// standard output with --json: result "completed", "failed",
// "interrupted", "refused" (before any line opened) or "unreachable" (the
// peer of an outgoing line), the reason and the exit status.
void print_json_run_end(const std::string& result, const std::string& reason, int status);
// Code page 437 text as a PC screen shows it, in UTF-8 (control bytes as glyphs).
std::string screen_text(const std::string& cp437);
// One console line per channel: text, bar, bytes, percent, rate, time left.
std::string channel_line(const ChannelState& s, Clock::time_point now);
// The closing summary of a command: a line per file (its name, size,
// where it is stored and how it went), then the total.
std::vector<std::string> summary_lines(const ChannelState& s);
// "20.0 MB in 0.634 s, 31.5 MB/s"; "1681 B in <1 ms" below the clock's step.
std::string amount_text(uint64_t bytes, double seconds);
// The console's lines for a terminal of budget rows: the rows of text
// page 0 that hold something (the top one always, at most half the
// rows), a line naming the keys, the channel lines (a window around the
// selected one when they do not all fit) and the latest notes that fit.
std::vector<std::string> console_layout(const std::vector<std::string>& page, const std::vector<std::string>& channels,
                                        size_t selected, const std::vector<std::string>& notes, int budget);

}  // namespace host
