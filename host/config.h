// The host's view of "zodida.cfg" and of the jobs file of `razu serve`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/plugin.h"

namespace host {

inline constexpr int max_channels = 32;

// One channel of zodida.cfg: the plug-in's port, data bits and version
// cap, and the host's own key "LIGNE=" (the line address), on a line of its
// own after the channel's "VOIE=" line.
struct ChannelConfig {
    int number = 0;             // 1 to 32
    uint16_t port = 0;          // FOSSIL port: the "VOIE=" port number - 1
    int data_bits = 7;          // "DATA="; 0 = background channel
    int max_version = 0;        // "VERSION=": highest protocol version, 1 to 5; 0 = no cap
    bool background = false;    // first field "FOND"
    std::string line;           // "LIGNE=" address; empty = none
    std::vector<std::string> allow;  // "ALLOW=" lines: who may call a listening line
};

struct LineConfig {
    std::vector<ChannelConfig> channels;  // in channel order, 1..count
    // What the plug-in will take by default or leave unused, and what
    // neither it nor razu reads: one "file:line: text" each.
    std::vector<std::string> warnings;
    const ChannelConfig* find(int number) const;
};

// Reads the text of zodida.cfg with the plug-in's own rules (lines ending
// with CR LF, LF or CR, keys anywhere in a line, "NOMBRE=" before the
// "VOIE=" lines it governs, numbers of at most five digits). Throws
// UsageError naming the file, line and item for what the host cannot use.
LineConfig parse_line_config(const std::string& text, const std::string& file_name);

// zodida.cfg for channels 1..n, all on ports 1..n, with the given data
// bits and version cap (0: none).
std::string make_line_config(int channels, int data_bits, int max_version = 0);

// The text of zodida.cfg with every channel capped at max_version, or at
// its own lower VERSION=: a VERSION= line closes each channel's lines, where
// it outweighs any before it. cfg, read from text, takes the same caps.
std::string cap_versions(const std::string& text, LineConfig& cfg, int max_version);

enum class JobMode { send, receive, batch, hangup };

// One line of the jobs file:
//   CHANNEL VARIANT MODE PATH [repeat]
// VARIANT shunt|dial, MODE send|receive|batch|hangup, PATH the register A
// text (file to send, directory that receives, list file; "-" for none).
struct Job {
    int channel = 0;
    Variant variant = Variant::shunt;
    JobMode mode = JobMode::send;
    std::string path;   // as written (UTF-8); "" for none
    bool repeat = false;
    std::vector<std::string> files;  // a batch named file by file (razu send A B ...) instead of a list
};

// Throws UsageError naming the line and item; at most one job per channel.
std::vector<Job> parse_jobs(const std::string& text, const std::string& file_name);

char mode_letter(JobMode m);  // E, R, L, H
// The parameters of a job's command: its mode letter, last, where both
// plug-ins read it; before it, for a dial-up transfer, the data bits of
// the channel's line ("DATA=8"), and "VERSION=N" on a capped channel (the
// line-shunt plug-in reads both from zodida.cfg).
std::vector<std::string> command_parameters(const Job& job, const ChannelConfig& channel);
// The dial-up plug-in's parameter naming its line's data bits.
std::string data_bits_parameter(int data_bits);
// What keeps a job from working under its channel's version cap ("" when
// nothing): version 1 is only received, and below version 3 a session
// carries one file, so a sender needs 2 and a batch 3.
std::string version_cap_problem(const Job& job, const ChannelConfig& channel);
const char* mode_name(JobMode m);

}  // namespace host
