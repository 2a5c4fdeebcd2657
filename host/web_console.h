// The console in a browser: razu serve --http serves the page of web/,
// the channels as JSON, the host's events as a server-sent event stream,
// and takes the operator's F7 and Escape as POST requests from that page.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/config.h"
#include "host/http_server.h"
#include "host/report.h"
#include "host/runner.h"

namespace host {

// A channel of the configuration as /api/channels lists it.
struct WebChannel {
    int number = 0;
    std::string line;        // the LIGNE= address
    std::optional<Job> job;  // none: the channel has a line but nothing to run
};

// The web roots razu uses without --web-root: web/ beside the binary and
// the WebAssembly build of the source tree, when razu runs from its build
// tree; else ../share/razu/web from the binary (an install).
std::vector<std::string> default_web_roots();

// Where a request for path finds its file under root, or "" when the path
// names nothing servable there (a name with "..", a hidden name, a
// directory, a link out of the root).
std::string web_file(const std::string& root, const std::string& path);
std::string content_type_of(const std::string& file);
// Whether an address to listen at reaches this machine's programs alone.
bool is_loopback_host(const std::string& host);

class WebConsole : public Reporter, public PollGuest {
public:
    // A file is served from the first of web_roots that has it. With a
    // token, every request must bring it (see handle).
    WebConsole(const HttpAddress& address, std::vector<lines::AllowRule> allow,
               std::vector<std::string> web_roots, std::vector<WebChannel> channels, std::string token = {});

    const HttpServer& server() const { return server_; }
    std::string url() const;
    // The web roots in their order, for the start-up message.
    std::string roots_text() const;
    // The file a request for path gets: from the first web root that has
    // it, or "" (see web_file).
    std::string file_for(const std::string& path) const;
    // Who can open the page, in words, for the start-up message.
    std::string exposure() const;
    bool asks_token() const { return !token_.empty(); }
    // Whether the web roots hold the transfer page's WebAssembly engine.
    bool has_transfer_engine() const;

    // Where the console's own notes (refused callers, keys pressed) go:
    // the session's whole reporter, this one among others; else this alone.
    void report_to(Reporter& whole) { whole_ = &whole; }

    // Reporter: every event goes into the stream the page reads.
    void note(const std::string& utf8) override;
    void started(const ChannelState& s) override;
    void status(const ChannelState& s) override;
    void ended(const ChannelState& s) override;
    void file_ended(const ChannelState& s, const FileOutcome& f) override;
    void summary(const ChannelState& s) override;
    void tick(const std::vector<ChannelState>& all, Clock::time_point now) override;
    Clock::time_point next_tick() const override;
    void finish(const std::vector<ChannelState>& all) override;

    // PollGuest: the HTTP server.
    void add_watches(std::vector<pollfd>& fds) override { server_.add_watches(fds); }
    void serve(const pollfd* fds, size_t count, Clock::time_point now) override { server_.serve(fds, count, now); }
    Clock::time_point next_deadline() const override { return server_.next_deadline(); }
    std::vector<Key> take_keys() override;

private:
    void say(const std::string& utf8);
    HttpReply handle(const HttpRequest& r);
    std::optional<HttpReply> without_token(const HttpRequest& r) const;
    std::string presented_token(const HttpRequest& r) const;
    std::string cookie_name() const;
    HttpReply press_key(const HttpRequest& r);
    HttpReply channels_json() const;
    HttpReply static_file(const HttpRequest& r) const;
    bool host_allowed(const std::string& host_header) const;
    void queue(const JsonEvent& e);
    void refresh(const std::vector<ChannelState>& all, Clock::time_point now);
    std::string screen_json() const;
    std::string snapshot() const;

    std::vector<std::string> web_roots_;
    std::vector<WebChannel> channels_;
    std::string bound_host_;
    bool allow_rules_ = false;
    std::string token_;  // "" when none is asked
    Reporter* whole_ = nullptr;
    std::unique_ptr<Reporter> json_;
    std::vector<Key> keys_;
    // Events not yet sent: the latest status and progress of a channel
    // replace the one before, so a busy server sends a few a second.
    std::vector<JsonEvent> pending_;
    bool pending_dropped_ = false;
    // What the page has been sent: a row per channel, the screen, the
    // last event of each channel and the latest notes.
    std::map<int, std::string> rows_, last_event_;
    std::map<int, std::string> rows_sent_;
    std::deque<std::string> notes_;
    uint64_t screen_seen_ = UINT64_MAX;
    Clock::time_point last_flush_{};
    HttpServer server_;
};

}  // namespace host
