#include "host/http_server.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/errors.h"
#include "lines/sockets.h"

namespace host {
namespace http = boost::beast::http;

namespace {

const char* reason_of(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

// Every reply carries these, errors included: no guessing of types, no
// framing by another site (so that no one can trick a click on the abort
// buttons), no referrer, and pages that load nothing from elsewhere.
constexpr const char* security_headers =
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; connect-src 'self' ws: wss:; "
    "img-src 'self' data:; frame-ancestors 'none'\r\n";

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS; }

int open_reserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

uint16_t bound_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

std::string plain_reply(int status, const std::string& text) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n" + security_headers +
           "Content-Length: " + std::to_string(text.size() + 1) + "\r\nConnection: close\r\n\r\n" + text + "\n";
}

// Answers a caller the server will not serve, and hangs up.
void turn_away(int fd, const std::string& why) {
    const std::string busy = plain_reply(503, why);
    ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
}

}  // namespace

HttpAddress parse_http_address(const std::string& text) {
    HttpAddress a;
    // Without a colon the whole text is the port and the default host stays.
    std::string port = text;
    if (!text.empty() && text[0] == '[') {
        // For "[::1]:8080" the "]:" is at index 4, so the host is the 3 characters from index 1
        // and the port starts at index 6.
        const size_t close = text.find("]:");
        if (close == std::string::npos) throw UsageError("--http " + text + ": expected [ADDRESS]:PORT");
        a.host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        // A second colon outside brackets is refused, as the split between address and port would
        // be ambiguous.
        if (text.find(':') != colon) throw UsageError("--http " + text + ": write an IPv6 address as [ADDRESS]:PORT");
        a.host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // The end check refuses trailing text such as "80x", and the host check refuses ":8080", which
    // would otherwise replace the default with an empty host.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n > 65535 || a.host.empty())
        throw UsageError("--http " + text + ": expected [HOST:]PORT with a port from 0 to 65535");
    a.port = static_cast<uint16_t>(n);
    return a;
}

// Everything held for one connection. The bytes of out before sent are already written, and fd -1
// marks a client that is closed and waits for removal.
struct HttpServer::Client {
    int fd = -1;
    std::string peer;
    http::request_parser<http::string_body> parser;
    // Received bytes that the parser has not consumed yet.
    std::string in;
    std::string out;
    size_t sent = 0;
    bool answered = false;      // the request is in; what is left is writing
    bool stream = false;        // an event stream: stays open
    bool needs_snapshot = false;  // lagged behind: events dropped until it catches up
    Clock::time_point request_until{};
    // When the client last accepted output; the stall limit is measured from here.
    Clock::time_point last_taken{};
    size_t pending() const { return out.size() - sent; }
};

HttpServer::HttpServer(const HttpAddress& address, std::vector<lines::AllowRule> allow, Handler handler,
                       std::function<std::string()> snapshot, std::function<void(const std::string&)> note,
                       HttpLimits limits)
    : host_(address.host), allow_(std::move(allow)), handler_(std::move(handler)), snapshot_(std::move(snapshot)),
      note_(std::move(note)), limits_(limits) {
    const lines::ListeningSocket listening = lines::open_listening_socket(address.host, address.port, 16);
    if (!listening.resolved) throw UsageError("--http " + address.host + ": " + listening.why);
    if (listening.fd < 0)
        throw UsageError("--http " + address.host + ":" + std::to_string(address.port) +
                         ": cannot listen: " + listening.why);
    listen_fd_ = listening.fd;
    port_ = bound_port(listen_fd_);
    reserve_fd_ = open_reserve();
}

HttpServer::~HttpServer() {
    for (const auto& c : clients_) ::close(c->fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (reserve_fd_ >= 0) ::close(reserve_fd_);
}

void HttpServer::add_watches(std::vector<pollfd>& fds) const {
    if (Clock::now() >= paused_until_) fds.push_back({listen_fd_, POLLIN, 0});
    for (const auto& c : clients_) {
        short events = 0;
        if (!c->answered) events |= POLLIN;
        if (c->pending() > 0) events |= POLLOUT;
        // An open event stream is watched for its close (POLLHUP, or a read of 0).
        if (c->stream) events |= POLLIN;
        fds.push_back({c->fd, events, 0});
    }
}

void HttpServer::serve(const pollfd* fds, size_t count, Clock::time_point now) {
    for (size_t k = 0; k < count; ++k) {
        if (fds[k].revents == 0) continue;
        if (fds[k].fd == listen_fd_) {
            accept_callers(now);
            continue;
        }
        // Clients are found by descriptor, not position, because accept_callers() may already have
        // lengthened the list.
        const auto it = std::find_if(clients_.begin(), clients_.end(), [&](const auto& c) { return c->fd == fds[k].fd; });
        if (it == clients_.end()) continue;
        Client& c = **it;
        // poll() reports POLLHUP and POLLERR even when not asked for; the read then reveals the
        // close or the error.
        if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) read_from(c, now);
        // read_from() may have closed the client, so fd is tested again.
        if (c.fd >= 0 && (fds[k].revents & POLLOUT)) write_to(c, now);
    }
    for (auto& c : clients_) {
        if (c->fd < 0) continue;
        // A stream that lagged gets its snapshot only after its old output is gone, so the client
        // never sees a message cut in half.
        if (c->stream && c->needs_snapshot && c->pending() == 0) {
            c->needs_snapshot = false;
            // The callback must not call publish(), which can erase from clients_ while this loop
            // walks over it.
            c->out = snapshot_();
            c->sent = 0;
            write_to(*c, now);
        }
        if (c->fd < 0) continue;
        // Only a client with output waiting can stall; an idle event stream may stay silent for as
        // long as it likes.
        const bool stalled = c->pending() > 0 && now - c->last_taken >= limits_.stall_time;
        const bool slow_request = !c->answered && now >= c->request_until;
        if (slow_request) {
            const std::string late = plain_reply(408, "request too slow");
            ::send(c->fd, late.data(), late.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (stalled || slow_request) {
            ::close(c->fd);
            c->fd = -1;
        }
    }
    // Removal waits until here so that the loops above never lose their place.
    std::erase_if(clients_, [](const auto& c) { return c->fd < 0; });
}

HttpServer::Clock::time_point HttpServer::next_deadline() const {
    auto next = Clock::time_point::max();
    if (paused_until_ > Clock::now()) next = paused_until_;
    for (const auto& c : clients_) {
        if (!c->answered) next = std::min(next, c->request_until);
        if (c->pending() > 0) next = std::min(next, c->last_taken + limits_.stall_time);
    }
    return next;
}

void HttpServer::accept_callers(Clock::time_point now) {
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (out_of_descriptors(errno) && turned_away_for_want_of_descriptors(errno, now)) continue;
            return;
        }
        if (short_of_descriptors_) taking_callers_again();
        const std::string who = lines::peer_address(ss, len);
        if (!lines::caller_allowed(allow_, who)) {
            ::close(fd);
            note_("web console: caller " + who + " refused: not in the allowed addresses");
            continue;
        }
        if (!room_for_request(who)) {
            turn_away(fd, "too many requests at once");
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Client>();
        c->fd = fd;
        c->peer = who;
        c->parser.header_limit(static_cast<uint32_t>(limits_.header_bytes));
        c->parser.body_limit(limits_.body_bytes);
        c->parser.eager(true);
        c->request_until = now + limits_.request_time;
        c->last_taken = now;
        clients_.push_back(std::move(c));
    }
}

bool HttpServer::room_for_request(const std::string& peer) const {
    size_t all = 0, from_peer = 0;
    for (const auto& c : clients_) {
        if (c->stream) continue;
        ++all;
        if (c->peer == peer) ++from_peer;
    }
    return all < limits_.max_requests && from_peer < limits_.max_requests_per_address;
}

// Why a new event stream for peer is refused, or "" when there is room.
std::string HttpServer::no_room_for_stream(const std::string& peer) const {
    size_t all = 0, from_peer = 0;
    for (const auto& c : clients_) {
        if (!c->stream) continue;
        ++all;
        if (c->peer == peer) ++from_peer;
    }
    if (from_peer >= limits_.max_streams_per_address) return "too many event streams from " + peer;
    if (all >= limits_.max_streams) return "too many event streams";
    return {};
}

// accept failed for want of descriptors (or memory): said once, then each
// caller is taken on the reserve descriptor and turned away, so that none
// waits in the backlog, which would wake every poll at once. Without the
// reserve the listener rests a while. True when the backlog may hold more.
bool HttpServer::turned_away_for_want_of_descriptors(int error, Clock::time_point now) {
    if (!short_of_descriptors_) {
        short_of_descriptors_ = true;
        note_(std::string("web console: cannot take callers (") + std::strerror(error) +
              "): they are turned away until descriptors are free again");
    }
    if ((error == EMFILE || error == ENFILE) && reserve_fd_ >= 0) {
        ::close(reserve_fd_);
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            turn_away(fd, "out of descriptors");
            ++turned_away_;
        }
        reserve_fd_ = open_reserve();
        if (fd >= 0 && reserve_fd_ >= 0) return true;
    }
    paused_until_ = now + limits_.accept_pause;
    return false;
}

void HttpServer::taking_callers_again() {
    short_of_descriptors_ = false;
    note_("web console: taking callers again (" + std::to_string(turned_away_) + " turned away meanwhile)");
    turned_away_ = 0;
    if (reserve_fd_ < 0) reserve_fd_ = open_reserve();
}

void HttpServer::read_from(Client& c, Clock::time_point now) {
    char buf[4096];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        ::close(c.fd);
        c.fd = -1;
        return;
    }
    if (n < 0 || c.answered) return;  // what a client sends after its request is not read
    c.in.append(buf, static_cast<size_t>(n));
    boost::beast::error_code ec;
    while (!c.in.empty() && !c.parser.is_done()) {
        const size_t used = c.parser.put(boost::asio::buffer(c.in.data(), c.in.size()), ec);
        c.in.erase(0, used);
        if (ec == http::error::need_more) return;
        if (ec) break;
        if (used == 0) break;
    }
    if (ec && ec != http::error::need_more) {
        const int status = ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400;
        c.answered = true;
        c.out = plain_reply(status, reason_of(status));
        c.sent = 0;
        write_to(c, now);
        return;
    }
    if (!c.parser.is_done()) return;
    const auto& msg = c.parser.get();
    HttpRequest r;
    r.method = std::string(msg.method_string());
    const std::string target(msg.target());
    const size_t question = target.find('?');
    r.path = target.substr(0, question);
    if (question != std::string::npos) r.query = target.substr(question + 1);
    r.host = std::string(msg[http::field::host]);
    r.origin = std::string(msg[http::field::origin]);
    r.console_header = msg.find("X-Razu-Console") != msg.end();
    r.cookie = std::string(msg[http::field::cookie]);
    r.authorization = std::string(msg[http::field::authorization]);
    r.body = msg.body();
    c.answered = true;
    answer(c, r);
    write_to(c, now);
}

void HttpServer::answer(Client& c, const HttpRequest& request) {
    const bool head = request.method == "HEAD";
    HttpReply r = handler_(request);
    if (r.event_stream && !head) {
        if (const std::string why = no_room_for_stream(c.peer); !why.empty()) {
            r = HttpReply{};
            r.status = 503;
            r.body = why + "\n";
        }
    }
    reply(c, r, head);
}

void HttpServer::reply(Client& c, const HttpReply& r, bool head) {
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_of(r.status) + "\r\n";
    out += "Content-Type: " + r.content_type + "\r\n";
    out += std::string("Cache-Control: ") + (r.status < 400 ? "no-cache" : "no-store") + "\r\n" + security_headers;
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    if (r.event_stream && head) {
        out += "Connection: close\r\n\r\n";
    } else if (r.event_stream) {
        out += "Connection: keep-alive\r\n\r\nretry: 1000\n\n";
        c.stream = true;
    } else {
        out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
    }
    if (!head) out += r.body;
    c.out = std::move(out);
    c.sent = 0;
}

// Sends until everything is out or the socket is full; the rest waits for POLLOUT. It may close
// the client, so callers must check fd before using it again.
void HttpServer::write_to(Client& c, Clock::time_point now) {
    while (c.pending() > 0) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            ::close(c.fd);
            c.fd = -1;
            return;
        }
        c.sent += static_cast<size_t>(n);
        // Any progress restarts the stall time, even if output remains.
        c.last_taken = now;
    }
    c.out.clear();
    c.sent = 0;
    if (!c.stream && c.answered) {
        ::shutdown(c.fd, SHUT_WR);
        ::close(c.fd);
        c.fd = -1;
    }
}

void HttpServer::publish(const std::string& message) {
    for (auto& c : clients_) {
        if (c->fd < 0 || !c->stream || c->needs_snapshot) continue;
        // The message is dropped for this client, and so are later ones until serve() has sent a
        // snapshot in their place.
        if (c->pending() >= limits_.stream_backlog) {
            c->needs_snapshot = true;
            continue;
        }
        // Sent bytes are cut off only when they make up at least half of the buffer, for example
        // 60 of 100, so that long remainders are not moved for every message.
        if (c->sent > 0 && c->sent >= c->out.size() / 2) {
            c->out.erase(0, c->sent);
            c->sent = 0;
        }
        c->out += message;
        const auto now = Clock::now();
        // Equality means nothing was waiting before, so the stall time starts now. Otherwise a
        // stream idle for 40 seconds would pass the default 30-second limit with its first unsent
        // byte.
        if (c->pending() == message.size()) c->last_taken = now;
        write_to(*c, now);
    }
    std::erase_if(clients_, [](const auto& c) { return c->fd < 0; });
}

}  // namespace host
