// The test host: the real host's channels and cycle (host::Channel and
// host::Runner) on the platform's virtual clock, with lines the test
// provides (in-process null modems, each behind a TapLine). Scripted peers
// stand in for remote programs this system does not contain; the test
// host runs them between the host's cycles.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/channel.h"
#include "host/plugin.h"
#include "host/runner.h"
#include "platform/line.h"
#include "tests/support/tap_line.h"
#include "tests/support/virtual_clock.h"

namespace testhost {

// A remote program played by the test: fed the bytes that arrived, it
// answers with the bytes to send.
class ScriptedPeer {
public:
    virtual ~ScriptedPeer() = default;
    virtual std::string exchange(std::string_view in, uint64_t now_ms) = 0;
    virtual bool done() const = 0;
};

enum class Variant { lineshunt, dialup };
enum class Entry { razu, racc };

struct RunLimits {
    uint64_t max_virtual_ms = 60ull * 60 * 1000;
    uint64_t max_cycles = 5'000'000;
};

struct RunResult {
    bool finished = false;  // every started command returned its final state
    uint64_t cycles = 0;
    uint64_t virtual_ms = 0;
};

struct ChannelReport {
    bool running = false;
    std::string text;                  // the channel's latest status text, UTF-8
    std::vector<std::string> history;  // every distinct status text, in order
    uint64_t calls = 0;
};

class Host {
public:
    // Puts the platform in a clean state and on the virtual clock, starting
    // at the given time of day.
    explicit Host(uint64_t start_ms_since_midnight = 10ull * 3600 * 1000);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Loads a deliverable (once per variant) as the host does, with the
    // current directory's "zodida.cfg" for the line-shunt variant.
    void load(Variant v);
    // Unloads it (WEP, then dlclose), even with commands running: their
    // channels are no longer called. Loading again gives the channels back
    // to the new instance.
    void unload(Variant v);

    int add_lineshunt(uint8_t voie, std::shared_ptr<platform::Line> line, uint16_t driver_port);
    // A dial-up channel on a line of `data_bits`: its commands get them
    // before their own parameters, as razu passes them.
    int add_dialup(uint8_t voie, std::shared_ptr<platform::Line> line, int data_bits = 7);
    int add_scripted(std::shared_ptr<ScriptedPeer> peer, std::shared_ptr<platform::Line> line);
    // Puts a new line under a channel between commands (a new call).
    void set_line(int id, std::shared_ptr<platform::Line> line);
    // The channel's commands start only once its line has carrier, as
    // razu's do on a line a caller comes to (a pty, a serial line, a
    // listener). Before its first start.
    void wait_for_caller(int id);
    // A receiving command that completed starts again on the same caller,
    // keeping what the line brought, as razu's does on a line that shows
    // its caller's hang-up (a socket, a serial line). Before its first start.
    void keep_caller(int id);

    // Starts a command on a plug-in channel at the next cycle: RegistreA
    // (UTF-8, sent as code page 437) and the parameters ("E", "R", "L").
    void start(int id, const std::vector<std::string>& params, const std::string& registre, Entry entry = Entry::razu);
    void start(int id, char mode, const std::string& registre) { start(id, {std::string(1, mode)}, registre); }
    // A batch of several lists ("L"), as razu runs one: a session per list,
    // each list started as the one before completes.
    void start_batch(int id, const std::vector<std::string>& lists);

    // Runs the host's cycles until every started command has ended (then
    // lets a second of time pass for the last bytes to reach the scripted
    // peers), or a limit is reached. on_cycle runs after every cycle, for
    // test events (hang-ups, keys, new commands).
    RunResult run(const RunLimits& limits = {}, const std::function<void(Host&)>& on_cycle = {});

    ChannelReport report(int id) const;
    bool running(int id) const;
    TapLine& tap(int id);
    // Keys that reached the host through int 16h (AX values).
    const std::vector<uint16_t>& host_keys() const { return host_keys_; }

    // The least virtual time one cycle of the host takes.
    void set_step_ms(uint32_t ms) { clock_.set_cycle_ms(ms); }
    // Virtual milliseconds since the host was made.
    uint64_t now_ms() const;

private:
    struct Channel;
    class Recorder;
    Channel& channel(int id) const;
    int add(std::unique_ptr<Channel> c);
    void launch_pending();
    void step_scripted(Channel& c);
    bool any_running() const;

    std::map<Variant, std::unique_ptr<host::Plugin>> plugins_;
    std::vector<std::unique_ptr<Channel>> channels_;
    std::unique_ptr<Recorder> recorder_;
    VirtualCycleClock clock_;
    std::unique_ptr<host::Runner> runner_;
    std::vector<uint16_t> host_keys_;
    uint64_t start_mono_ms_;
};

}  // namespace testhost
