// The commands of razu, each returning the exit status.
#pragma once

#include <string>
#include <vector>

#include "host/plugin.h"
#include "lines/endpoints.h"

namespace host {

enum class Output { automatic, plain, json };

struct CommonOptions {
    std::string plugin_dir;
    Output output = Output::automatic;
    lines::OpenOptions open;
    std::vector<std::string> allow;  // --allow ADDRESS/PREFIX
    int timeout_seconds = 180;       // --timeout: a command whose files do not move ends
    bool timeout_given = false;      // --timeout given: it also limits the wait for a caller
    double connect_timeout_seconds = 5;  // --connect-timeout: an outgoing line's peer must answer within
    bool hangup_cr = true;           // hangup: a carriage return after "ATH0"
    std::string http;                // serve --http [HOST:]PORT: the console in a browser
    std::vector<std::string> web_roots;  // serve --web-root: where its files are, in order (none = found beside razu)
    bool http_open = false;          // serve --http-open: no token asked beyond loopback
    std::string state_dir;           // --state-dir: where the console's token is kept ("" = the default)
    int max_version = 0;             // --max-version: the highest protocol version of every channel (0 = no cap)
};

struct LineOptions {
    std::string line = "pty";
    Variant variant = Variant::shunt;
    int data_bits = 0;  // 7 or 8; 0 = a serial line's frame decides, else 8
};

int run_send(const CommonOptions& common, const LineOptions& line, const std::vector<std::string>& files);
int run_receive(const CommonOptions& common, const LineOptions& line, const std::string& dir);
int run_batch(const CommonOptions& common, const LineOptions& line, const std::string& list_file);
int run_hangup(const CommonOptions& common, const std::string& line);
// run_end: print the run's JSON end event as the last line (the demo
// prints its own, after its checks of the files).
int run_serve(const CommonOptions& common, const std::string& config, const std::string& jobs, bool run_end = true);
int run_demo(const CommonOptions& common, uint32_t baud);
// Prints the console's token kept in the state directory.
int run_console_token(const CommonOptions& common);
// Prints the version of razu and of both plug-ins (from their start-up lines).
int run_version(const CommonOptions& common);
// The exit status of a stop SIGINT or SIGTERM asked for (130, 143), or 0
// when no signal came: a command that gives up because of it (a connect
// cut short) ends with that status.
int stop_status();
// What stopped the run, for a person: "stopped by SIGINT (Ctrl-C)" or SIGTERM.
std::string stop_reason();

}  // namespace host
