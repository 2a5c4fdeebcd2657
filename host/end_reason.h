// Why the host itself ended a command rather than its plug-in, in one
// table of texts that the log, the JSON events and the web console read.
#pragma once

#include <string>

namespace host {

enum class EndReason {
    none,                   // the plug-in ended the command itself
    no_progress,            // its files did not move for --timeout
    line_dropped,           // the line's carrier stayed down
    silent_caller,          // a dial-up caller sent no file in its time
    no_caller,              // no caller came in --timeout
    stopped,                // SIGINT or SIGTERM
    stopped_before_caller,  // a stop while the line still waited for its caller
    not_ready,              // the job's files or its line could not serve
};

// The reason with what it names: a limit in seconds, a line, a problem.
struct HostEnd {
    EndReason reason = EndReason::none;
    std::string detail;
};

// The final text of a command the host ended, in the plug-ins' words
// ("TIME-OUT", "DECONNECTE"); "" for none.
const char* end_status_text(EndReason r);
// What the host says of that end; "" for none.
std::string end_reason_text(const HostEnd& e);
// The host's note when it ends a running command for that reason, with
// what it does about it; "" when it notes nothing of its own.
std::string end_note_text(const HostEnd& e);

}  // namespace host
