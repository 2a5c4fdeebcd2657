// A small HTTP/1.1 server that lives in the host's poll loop: it never
// blocks, answers one request per connection (the event stream stays
// open), and bounds what each client may send and hold, and how many
// connections of each kind one address and all of them may have.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>

#include "lines/endpoints.h"

namespace host {

struct HttpRequest {
    std::string method;
    std::string path;    // the target without its query
    std::string query;   // what follows "?" in the target
    std::string host;    // the Host header
    std::string origin;  // the Origin header ("" when absent)
    bool console_header = false;  // X-Razu-Console present (only the page itself can send it)
    std::string cookie;         // the Cookie header
    std::string authorization;  // the Authorization header
    std::string body;
};

struct HttpReply {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    // Keeps the connection open as an event stream; body is its first message.
    bool event_stream = false;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Where the server listens: [HOST:]PORT, 127.0.0.1 without HOST.
struct HttpAddress {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
};
// Parses [HOST:]PORT ("8080", "0.0.0.0:8080", "[::1]:8080"); throws UsageError.
HttpAddress parse_http_address(const std::string& text);

// Requests (connections until their reply is written) and event streams
// are counted apart, so streams held open never keep requests out; each
// has a cap in all and one per client address.
struct HttpLimits {
    size_t max_requests = 32;
    size_t max_requests_per_address = 8;
    size_t max_streams = 32;
    size_t max_streams_per_address = 4;
    size_t header_bytes = 8192;
    size_t body_bytes = 1024;
    std::chrono::milliseconds request_time{5'000};  // to send a whole request
    std::chrono::milliseconds stall_time{30'000};    // a client that takes nothing this long is dropped
    // An event-stream client with this much not yet taken gets no further
    // events; once it has taken everything it gets a fresh snapshot.
    size_t stream_backlog = 256 * 1024;
    // While accept fails for want of descriptors or memory and no reserve
    // descriptor can turn the caller away, the listener rests this long.
    std::chrono::milliseconds accept_pause{1'000};
};

class HttpServer {
public:
    using Clock = std::chrono::steady_clock;
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    // Listens at once; throws UsageError when the address cannot be bound.
    HttpServer(const HttpAddress& address, std::vector<lines::AllowRule> allow, Handler handler,
               std::function<std::string()> snapshot, std::function<void(const std::string&)> note,
               HttpLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    uint16_t port() const { return port_; }
    const std::string& host() const { return host_; }

    // The descriptors of this cycle's poll, appended to fds.
    void add_watches(std::vector<pollfd>& fds) const;
    // What the poll found for them (in the order add_watches gave), then
    // the deadlines of slow clients.
    void serve(const pollfd* fds, size_t count, Clock::time_point now);
    Clock::time_point next_deadline() const;

    // One message to every event-stream client that keeps up.
    void publish(const std::string& message);
    size_t clients() const { return clients_.size(); }

private:
    struct Client;
    void accept_callers(Clock::time_point now);
    bool room_for_request(const std::string& peer) const;
    std::string no_room_for_stream(const std::string& peer) const;
    bool turned_away_for_want_of_descriptors(int error, Clock::time_point now);
    void taking_callers_again();
    void read_from(Client& c, Clock::time_point now);
    void answer(Client& c, const HttpRequest& request);
    void reply(Client& c, const HttpReply& r, bool head);
    void write_to(Client& c, Clock::time_point now);

    int listen_fd_ = -1;
    // Kept open to be closed when descriptors run out, so that a caller can
    // still be accepted and turned away rather than left in the backlog,
    // where it would wake every poll.
    int reserve_fd_ = -1;
    Clock::time_point paused_until_{};
    bool short_of_descriptors_ = false;
    size_t turned_away_ = 0;
    std::string host_;
    uint16_t port_ = 0;
    std::vector<lines::AllowRule> allow_;
    Handler handler_;
    std::function<std::string()> snapshot_;
    std::function<void(const std::string&)> note_;
    HttpLimits limits_;
    std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace host
