// The test host: drives plug-in channels exactly as the real host does
// (a TPar per channel, one call per cycle while the answer asks for it,
// the FOSSIL ports pumped for the line-shunt variant, I_Buffer filled and
// O_Buffer sent and emptied for the dial-up variant, the keyboard polled
// through int 16h), on the virtual clock, with in-process lines. Scripted
// peers stand in for remote programs this system does not contain.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "contract/tpar.h"
#include "platform/line.h"
#include "tests/support/plugin.h"
#include "tests/support/tap_line.h"

namespace testhost {

// A remote program played by the test: fed the bytes that arrived, it
// answers with the bytes to send.
class ScriptedPeer {
public:
    virtual ~ScriptedPeer() = default;
    virtual std::string exchange(std::string_view in, uint64_t now_ms) = 0;
    virtual bool done() const = 0;
};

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
    std::string text;                  // RegistreA after the last call, UTF-8
    std::vector<std::string> history;  // every distinct non-empty text, in order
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

    // Loads a deliverable (once per variant); the current directory must
    // hold "zodida.cfg" for the line-shunt variant.
    Plugin& load(Variant v);
    // Unloads it (WEP, then dlclose), even with commands running: their
    // channels are no longer called. Loading again gives the channels back
    // to the new instance.
    void unload(Variant v);

    int add_lineshunt(uint8_t voie, std::shared_ptr<platform::Line> line, uint16_t driver_port);
    int add_dialup(uint8_t voie, std::shared_ptr<platform::Line> line);
    int add_scripted(std::shared_ptr<ScriptedPeer> peer, std::shared_ptr<platform::Line> line);
    // Puts a new line under a channel between commands (a new call).
    void set_line(int id, std::shared_ptr<platform::Line> line);

    // Starts a command on a plug-in channel: RegistreA (UTF-8, sent as code
    // page 437) and the parameters ("E", "R", "L").
    void start(int id, const std::vector<std::string>& params, const std::string& registre, Entry entry = Entry::razu);
    void start(int id, char mode, const std::string& registre) { start(id, {std::string(1, mode)}, registre); }

    // One host cycle: keyboard poll, every running channel, FOSSIL pump,
    // clock advance.
    void cycle();
    // Cycles until every started command has ended (plus a few cycles to
    // let the last bytes reach the peers), or a limit is reached. on_cycle
    // runs after every cycle, for test events (hang-ups, keys).
    RunResult run(const RunLimits& limits = {}, const std::function<void(Host&)>& on_cycle = {});

    ChannelReport report(int id) const;
    bool running(int id) const;
    TapLine& tap(int id);
    TPar& tpar(int id);
    // Keys that reached the host through int 16h (AX values).
    const std::vector<uint16_t>& host_keys() const { return host_keys_; }

    void set_step_ms(uint32_t ms) { step_ms_ = ms; }
    uint64_t now_ms() const;

private:
    struct Channel;
    void step_lineshunt(Channel& c);
    void step_dialup(Channel& c);
    void step_scripted(Channel& c);
    void call(Channel& c);
    void poll_keyboard();
    bool any_running() const;
    uint64_t traffic() const;

    std::map<Variant, std::unique_ptr<Plugin>> plugins_;
    std::vector<std::unique_ptr<Channel>> channels_;
    std::vector<uint16_t> host_keys_;
    uint64_t start_ms_;
    uint64_t elapsed_ms_ = 0;
    uint32_t step_ms_ = 2;
    uint32_t idle_ms_ = 50;
    int quiet_cycles_ = 0;
};

}  // namespace testhost
