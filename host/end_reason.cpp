#include "host/end_reason.h"

#include <fmt/format.h>

namespace host {
namespace {

struct EndTexts {
    const char* status;  // the command's final text
    const char* why;     // for the user; {} is the detail
    const char* doing;   // after `why` in the host's note; nullptr: no note
};

EndTexts texts_of(EndReason r) {
    switch (r) {
    case EndReason::none: return {"", "", nullptr};
    case EndReason::no_progress: return {"TIME-OUT", "no progress for {} s (--timeout)", ", ending the command"};
    case EndReason::line_dropped: return {"DECONNECTE", "line {} dropped", ""};
    case EndReason::silent_caller: return {"TIME-OUT", "the caller sent no file in {} s", ", hanging up"};
    case EndReason::no_caller: return {"TIME-OUT", "no caller came in {} s (--timeout)", nullptr};
    case EndReason::stopped: return {"interrupted", "stopped by a signal", nullptr};
    case EndReason::stopped_before_caller: return {"interrupted", "no caller came", nullptr};
    case EndReason::not_ready: return {"not started", "{}", nullptr};
    }
    return {"", "", nullptr};
}

}  // namespace

const char* end_status_text(EndReason r) { return texts_of(r).status; }

std::string end_reason_text(const HostEnd& e) { return fmt::format(fmt::runtime(texts_of(e.reason).why), e.detail); }

std::string end_note_text(const HostEnd& e) {
    const EndTexts t = texts_of(e.reason);
    return t.doing ? end_reason_text(e) + t.doing : std::string();
}

}  // namespace host
