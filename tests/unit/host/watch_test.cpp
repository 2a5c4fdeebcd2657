// The host's watch over a running command: when a dropped line, files that
// do not move, or a dial-up caller that sends nothing end it.
#include <gtest/gtest.h>

#include <vector>

#include "host/command_watch.h"

using namespace std::chrono_literals;
using host::EndReason;

TEST(CommandWatch, EndsTheCommandAtTheFirstLookPastALimit) {
    struct Look {
        std::chrono::milliseconds at;
        bool carrier = true;
        uint64_t moved = 0;
        bool caller_came = false;
    };
    struct Case {
        const char* name;
        std::vector<Look> looks;
        EndReason ends = EndReason::none;
        std::chrono::milliseconds at{};  // of the look that ends it
        std::chrono::seconds no_progress{10};
        bool opening_limited = false;
    };
    const Case cases[] = {
        {"carrier down for its grace", {{0ms}, {1000ms, false}, {1900ms, false}, {2000ms, false}},
         EndReason::line_dropped, 2000ms},
        {"carrier back within the grace",
         {{0ms}, {1000ms, false}, {1900ms}, {2500ms, false}, {3400ms, false}, {3500ms, false}},
         EndReason::line_dropped, 3500ms},
        {"a caller that came and went", {{0ms, false, 0, true}, {999ms, false, 0, true}, {1000ms, false, 0, true}},
         EndReason::line_dropped, 1000ms},
        {"no caller yet: no limit runs", {{0ms, false}, {60s, false}}},
        {"the limit runs from the caller's coming", {{0ms, false}, {5s}, {14999ms}, {15s}}, EndReason::no_progress, 15s},
        {"moving files start it again", {{0ms}, {8s, true, 100}, {17999ms, true, 100}, {18s, true, 100}},
         EndReason::no_progress, 18s},
        {"no limit", {{0ms}, {3600s}}, EndReason::none, 0ms, 0s},
        {"a dial-up caller that sends nothing", {{0ms}, {39999ms}, {40s}}, EndReason::silent_caller, 40s, 0s, true},
        {"a dial-up caller whose files moved", {{0ms}, {10s, true, 5}, {50s, true, 5}}, EndReason::none, 0ms, 0s,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host::CommandWatch watch;
        host::Timers timers;
        const host::Clock::time_point t0{1h};
        EndReason ended = EndReason::none;
        std::chrono::milliseconds at{};
        for (const auto& l : c.looks) {
            host::CommandFacts f;
            f.carrier = l.carrier;
            f.caller_came = l.caller_came;
            f.file_bytes_moved = l.moved;
            f.opening_limited = c.opening_limited;
            f.no_progress_limit = c.no_progress;
            ended = watch.look(timers, f, t0 + l.at);
            at = l.at;
            if (ended != EndReason::none) break;
        }
        EXPECT_EQ(ended, c.ends);
        if (c.ends != EndReason::none) {
            EXPECT_EQ(at, c.at);
        }
    }
}
