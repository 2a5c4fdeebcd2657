// Websocket lines over Boost.Beast (handshake, framing, ping/pong, close)
// on Boost.Asio, with OpenSSL for wss://. Each line owns an io_context that
// its own calls poll: no thread, nothing blocks once the line is open, and
// the host polls the socket's descriptor as it does any other line's.
#include "lines/websocket_line.h"

#include "lines/caller_intake.h"
#include "lines/stop_watch.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <type_traits>
#include <unistd.h>

namespace lines {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = beast::error_code;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t read_ahead = 65536;        // bytes taken from the peer before the host reads them
constexpr size_t send_queue = 16384;        // bytes write() accepts before the peer takes them
constexpr size_t largest_message_out = 16384;
constexpr auto handshake_limit = std::chrono::seconds(10);
// With no frame from the peer for half of this, a ping goes out; with none
// for all of it, the connection is taken as dropped.
constexpr auto idle_limit = std::chrono::seconds(30);
constexpr auto close_limit = std::chrono::seconds(2);
constexpr auto retry_gap = std::chrono::milliseconds(100);
constexpr size_t request_header_limit = 8192;
constexpr int max_refusing = 8;  // busy answers in progress at once
constexpr int max_pending = 8;   // callers of a free line that have not sent their request yet
constexpr int max_pings_a_second = 20;  // a caller sending more is closed (a flood)

// Runs the handlers that are ready, without waiting.
void poll(net::io_context& io) {
    if (io.stopped()) io.restart();
    io.poll();
}

// Runs handlers until done() holds, the deadline passes or a stop is
// asked for; false if done() does not hold.
bool run_until(net::io_context& io, const std::function<bool()>& done, SteadyClock::time_point deadline,
               const StopWatch& watch = StopWatch({})) {
    while (!done()) {
        if (SteadyClock::now() >= deadline || watch.stopped()) return false;
        if (io.stopped()) io.restart();
        if (io.run_one_until(watch.next_look(deadline)) == 0 && io.stopped()) return done();
    }
    return true;
}

std::string host_port(const std::string& host, uint16_t port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The host of a browser page's Origin ("http://127.0.0.1:8080" gives
// "127.0.0.1", "http://[::1]" gives "::1"); "" for "null" and the like.
std::string origin_host(const std::string& origin) {
    const size_t scheme = origin.find("://");
    if (scheme == std::string::npos) return {};
    const std::string rest = origin.substr(scheme + 3);
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        return close == std::string::npos ? std::string() : rest.substr(1, close - 1);
    }
    return rest.substr(0, rest.find_first_of(":/"));
}

// One websocket connection once its handshake is done: a read always
// pending (so pings are answered and a close or drop is seen), bytes
// queued for sending in messages of their own.
class Connection {
public:
    virtual ~Connection() = default;
    virtual size_t read(uint8_t* buf, size_t n) = 0;
    virtual size_t write(const uint8_t* buf, size_t n) = 0;
    virtual bool open() const = 0;
    // Bytes received that read() has not handed over yet.
    virtual bool has_input() const = 0;
    // Nothing waits to be sent.
    virtual bool sent_all() const = 0;
    // Starts the closing handshake once everything queued is sent.
    virtual void close() = 0;
    virtual bool closed() const = 0;
    // Closes the socket at once.
    virtual void abort() = 0;
    virtual int native_fd() = 0;
};

template <class Next>
class WsConnection : public Connection, public std::enable_shared_from_this<WsConnection<Next>> {
public:
    template <class... Args>
    explicit WsConnection(const WebSocketOptions& options, Args&&... args)
        : ws_(std::forward<Args>(args)...), text_replies_(options.text_replies),
          largest_out_(std::min(largest_message_out, options.max_message)) {
        ws_.read_message_max(options.max_message);
        ws_.auto_fragment(false);
        ws_.binary(true);
        ws_.set_option(websocket::stream_base::timeout{handshake_limit, idle_limit, true});
    }

    websocket::stream<Next>& ws() { return ws_; }

    // The handshake is done: bytes may travel. Pings are answered as they
    // come, up to a limit a second: a caller sending more is flooding, and
    // is closed (policy violation) rather than answered.
    void start() {
        open_ = true;
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping && flooding()) {
                net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->end_flood(); });
            }
        });
        start_read();
    }

    size_t read(uint8_t* buf, size_t n) override {
        const size_t k = std::min(n, received_.size());
        std::copy_n(received_.begin(), k, buf);
        received_.erase(0, k);
        start_read();
        return k;
    }
    size_t write(const uint8_t* buf, size_t n) override {
        if (!open_ || closing_) return 0;
        const size_t k = std::min(n, send_queue - std::min(send_queue, queued_.size()));
        queued_.append(reinterpret_cast<const char*>(buf), k);
        start_write();
        return k;
    }
    bool open() const override { return open_; }
    bool has_input() const override { return !received_.empty(); }
    bool sent_all() const override { return queued_.empty() && !writing_; }
    void close() override {
        if (!open_ || closing_) return;
        closing_ = true;
        if (sent_all()) start_close();
    }
    bool closed() const override { return closed_; }
    void abort() override {
        open_ = false;
        closed_ = true;
        error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
    }
    int native_fd() override { return beast::get_lowest_layer(ws_).native_handle(); }

private:
    void start_read() {
        if (!open_ || reading_ || received_.size() >= read_ahead) return;
        reading_ = true;
        ws_.async_read(incoming_, [self = this->shared_from_this()](error_code ec, size_t) { self->on_read(ec); });
    }
    void on_read(error_code ec) {
        reading_ = false;
        if (ec) return fail();
        peer_text_ = ws_.got_text();
        const auto data = incoming_.cdata();
        received_.append(static_cast<const char*>(data.data()), data.size());
        incoming_.consume(incoming_.size());
        start_read();
    }

    void start_write() {
        if (!open_ || writing_ || queued_.empty()) return;
        writing_ = true;
        const size_t n = std::min(queued_.size(), largest_out_);
        sending_.assign(queued_, 0, n);
        queued_.erase(0, n);
        // A caller that speaks text frames on a 7-bit line is answered in
        // text; the eighth bit, which such a line does not carry, is cleared.
        const bool text = text_replies_ && peer_text_;
        if (text)
            for (char& ch : sending_) ch = static_cast<char>(ch & 0x7F);
        ws_.text(text);
        ws_.async_write(net::buffer(sending_), [self = this->shared_from_this()](error_code ec, size_t) {
            self->on_written(ec);
        });
    }
    void on_written(error_code ec) {
        writing_ = false;
        if (ec) return fail();
        start_write();
        if (closing_ && sent_all()) start_close();
    }

    void start_close() {
        ws_.async_close(close_code_, [self = this->shared_from_this()](error_code) { self->abort(); });
    }

    // One ping more: true once they come faster than the limit.
    bool flooding() {
        const auto now = SteadyClock::now();
        if (now - pings_since_ >= std::chrono::seconds(1)) {
            pings_since_ = now;
            pings_ = 0;
        }
        return ++pings_ > max_pings_a_second;
    }
    // Drops what is queued, closes with "policy violation": the carrier
    // falls at once.
    void end_flood() {
        if (!open_ || closing_) return;
        queued_.clear();
        close_code_ = websocket::close_code::policy_error;
        closing_ = true;
        open_ = false;
        if (!writing_) start_close();
    }

    // The peer closed, the connection dropped, or a message was too large
    // (Beast has then sent the close frame that says so).
    void fail() {
        if (!closing_) abort();
        open_ = false;
    }

    websocket::stream<Next> ws_;
    bool text_replies_;
    size_t largest_out_;
    beast::flat_buffer incoming_;
    std::string received_, queued_, sending_;
    bool open_ = false, reading_ = false, writing_ = false, closing_ = false, closed_ = false;
    bool peer_text_ = false;
    websocket::close_code close_code_ = websocket::close_code::normal;
    SteadyClock::time_point pings_since_{};
    int pings_ = 0;
};

// A connection on its way out: what is queued is sent, then the closing
// handshake, for close_limit at most; the socket is closed in any case.
// The line's calls carry it on without waiting; at exit it is waited for.
class ClosingConnection {
public:
    // Without a connection, one already closing goes on.
    void begin(std::shared_ptr<Connection> c) {
        if (!c) return;
        if (conn_) conn_->abort();
        conn_ = std::move(c);
        until_ = SteadyClock::now() + close_limit;
        conn_->close();
    }
    // True once the connection is closed.
    bool step(net::io_context& io) {
        if (!conn_) return true;
        poll(io);
        if (!over() && SteadyClock::now() < until_) return false;
        end();
        return true;
    }
    void finish(net::io_context& io) {
        if (!conn_) return;
        run_until(io, [&] { return over(); }, until_);
        end();
    }

private:
    bool over() const { return conn_->closed() || !conn_->open(); }
    void end() {
        conn_->abort();
        conn_.reset();
    }

    std::shared_ptr<Connection> conn_;
    SteadyClock::time_point until_{};
};

using PlainConnection = WsConnection<tcp::socket>;
using TlsConnection = WsConnection<ssl::stream<tcp::socket>>;

// A caller between TCP accept and websocket upgrade: reads the HTTP
// request, then upgrades it or answers with a refusal and closes.
class Handshake : public std::enable_shared_from_this<Handshake> {
public:
    using Decide = std::function<http::status()>;
    using Done = std::function<void(std::shared_ptr<PlainConnection>)>;
    // decide: once a sound request has come, the answer to it (busy
    // line), or ok to upgrade it. local_pages_only: a page's Origin must
    // be on this machine when no origins are listed.
    Handshake(tcp::socket socket, const std::string& path, const WebSocketOptions& options, bool local_pages_only,
              Decide decide, Done done)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), path_(path), options_(options),
          local_pages_only_(local_pages_only), decide_(std::move(decide)), done_(std::move(done)) {
        parser_.header_limit(request_header_limit);
    }

    void start() {
        timer_.expires_after(handshake_limit);
        // Once upgraded the socket has moved on, and the time no longer counts.
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (!ec && self->socket_.is_open()) self->give_up();
        });
        http::async_read(socket_, buffer_, parser_,
                         [self = shared_from_this()](error_code ec, size_t) { self->on_request(ec); });
    }

    // The caller has not sent its request yet.
    bool awaiting_request() const { return !requested_ && socket_.is_open(); }
    // Gives the caller up, to make room for another.
    void drop() {
        error_code ignored;
        socket_.close(ignored);
    }

private:
    void on_request(error_code ec) {
        requested_ = true;
        if (ec) return give_up();
        // A request the line would refuse anyway is told why, busy or not.
        http::status answer = check(parser_.get());
        if (answer == http::status::ok) answer = decide_();
        if (answer == http::status::ok) return upgrade();
        refuse(answer);
    }

    http::status check(const http::request<http::empty_body>& req) const {
        if (!websocket::is_upgrade(req)) return http::status::upgrade_required;
        const std::string target(req.target());
        if (!path_.empty() && target.substr(0, target.find('?')) != path_) return http::status::not_found;
        const auto origin = req.find(http::field::origin);
        if (!options_.origins.empty()) {
            if (origin == req.end() ||
                std::find(options_.origins.begin(), options_.origins.end(), std::string(origin->value())) ==
                    options_.origins.end())
                return http::status::forbidden;
        } else if (local_pages_only_ && origin != req.end() &&
                   !is_loopback_host(origin_host(std::string(origin->value())))) {
            return http::status::forbidden;
        }
        return http::status::ok;
    }

    void upgrade() {
        timer_.cancel();
        auto conn = std::make_shared<PlainConnection>(options_, std::move(socket_));
        conn->ws().async_accept(parser_.get(), [self = shared_from_this(), conn](error_code ec) {
            if (ec) {
                conn->abort();
                return self->finish(nullptr);
            }
            conn->start();
            self->finish(conn);
        });
    }

    void refuse(http::status answer) {
        response_.result(answer);
        response_.version(11);
        response_.set(http::field::connection, "close");
        response_.set(http::field::content_type, "text/plain");
        response_.body() = std::string(http::obsolete_reason(answer)) + "\r\n";
        response_.prepare_payload();
        http::async_write(socket_, response_, [self = shared_from_this()](error_code, size_t) {
            error_code ignored;
            self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
            self->give_up();
        });
    }

    void give_up() {
        error_code ignored;
        socket_.close(ignored);
        finish(nullptr);
    }

    void finish(std::shared_ptr<PlainConnection> conn) {
        timer_.cancel();
        if (!done_) return;
        auto done = std::move(done_);
        done_ = nullptr;
        done(std::move(conn));
    }

    tcp::socket socket_;
    net::steady_timer timer_;
    std::string path_;
    WebSocketOptions options_;
    bool local_pages_only_;
    bool requested_ = false;
    Decide decide_;
    Done done_;
    beast::flat_buffer buffer_;
    http::request_parser<http::empty_body> parser_;
    http::response<http::string_body> response_;
};

// Listens and takes in one caller per command. Callers are let in, and a
// caller whose handshake is done is taken in, by read() or write() only:
// asking for the carrier does neither, so the host can wait for a caller
// to leave without letting the next one in. Several handshakes may run at
// once, and the first sound request wins the line: a caller that never
// finishes its own keeps nobody out. While a caller is there, or has won
// the line, every further one is answered 503 (the channel is busy); one
// whose handshake is done once the previous caller has left waits until
// hangup() makes the line ready for the next command: a new caller never
// meets what the previous one left, and is not turned away for coming early.
class WsListenLine : public Line {
public:
    WsListenLine(const std::string& host, uint16_t port, std::string path, const OpenOptions& options)
        : acceptor_(io_), path_(std::move(path)), options_(options.websocket), allow_(options.allow),
          note_(options.note), name_("ws-listen:" + host_port(host, port) + path_), refusals_(name_, note_),
          local_pages_only_(options_.origins.empty() && is_loopback_host(host)) {}
    ~WsListenLine() override {
        closing_.begin(std::move(caller_));
        closing_.finish(io_);
        if (waiting_) waiting_->abort();
    }

    void listen(const std::string& host, uint16_t port) {
        tcp::resolver resolver(io_);
        error_code ec;
        const auto endpoints = resolver.resolve(host.empty() ? "0.0.0.0" : host, std::to_string(port),
                                                tcp::resolver::passive, ec);
        if (ec) throw LineError("cannot resolve host \"" + host + "\": " + ec.message());
        for (const auto& e : endpoints) {
            acceptor_.open(e.endpoint().protocol(), ec);
            if (ec) continue;
            acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
            acceptor_.bind(e.endpoint(), ec);
            if (!ec) acceptor_.listen(16, ec);
            if (!ec) break;
            error_code ignored;
            acceptor_.close(ignored);
        }
        if (ec || !acceptor_.is_open()) throw LineError("cannot listen on " + name_ + ": " + ec.message());
        acceptor_.non_blocking(true);
        listen_fd_ = acceptor_.native_handle();
        intake_ = std::make_unique<CallerIntake>(listen_fd_, name_, note_);
        if (options_.origins.empty() && !local_pages_only_)
            tell(name_ + " is a public line: any web page a browser opens may call it; --origin limits it to "
                         "the pages of the origins given (like https://example.org)");
    }

    size_t read(uint8_t* buf, size_t n) override {
        pump();
        take_caller();
        return caller_ && n > 0 ? caller_->read(buf, n) : 0;
    }
    size_t write(const uint8_t* buf, size_t n) override {
        pump();
        take_caller();
        if (!caller_ || n == 0) return 0;
        const size_t put = caller_->write(buf, n);
        poll(io_);
        return put;
    }
    bool carrier() const override {
        poll(io_);
        refusals_.tick();
        return caller_ && caller_->open();
    }
    void hangup() override {
        closing_.begin(std::move(caller_));
        ready_ = true;
    }
    bool hangup_done() override { return closing_.step(io_); }
    // While the line is busy, callers are let in as they come, to be told so.
    void turn_away_callers() override { pump(); }
    int turn_away_fd() const override { return busy() && !intake_->resting() ? listen_fd_ : -1; }
    // Without a caller the listening socket is polled, so that a new one
    // wakes the host like input does (unless it rests, out of descriptors).
    int fd() const override {
        if (caller_ && caller_->open()) return caller_->native_fd();
        return intake_->resting() ? -1 : listen_fd_;
    }
    // While a handshake runs, a caller waits to come in, or bytes wait to be
    // handed over or sent, the line's own calls move them: the host calls
    // every cycle. Otherwise it waits on the descriptor like any line.
    bool moves_in_calls() const override {
        return pending_ > 0 || upgrading_ || refusing_ > 0 || waiting_ ||
               (caller_ && (caller_->has_input() || !caller_->sent_all()));
    }
    int write_fd() const override { return caller_ && caller_->open() ? caller_->native_fd() : -1; }
    uint64_t callers_taken() const override { return taken_; }
    std::string describe() const override { return name_; }

private:
    // Lets in the callers that wait to connect, then runs what is ready.
    void pump() {
        for (;;) {
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            const int fd = intake_->take(ss, len);
            if (fd < 0) break;
            error_code ec;
            tcp::socket socket(io_);
            socket.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
            if (ec) {
                ::close(fd);
                continue;
            }
            admit(std::move(socket));
        }
        poll(io_);
    }

    static bool alive(const std::shared_ptr<Connection>& c) { return c && (c->open() || c->has_input()); }
    // A caller is there, waits to come in, or is being upgraded.
    bool busy() const { return alive(caller_) || alive(waiting_) || upgrading_; }

    void admit(tcp::socket socket) {
        error_code ignored;
        const auto peer = socket.remote_endpoint(ignored);
        const std::string who = ignored ? "?" : peer.address().to_string();
        if (!caller_allowed(allow_, who)) {
            socket.close(ignored);
            refusals_.refused(who, RefusalLog::Why::not_allowed);
            return;
        }
        socket.set_option(tcp::no_delay(true), ignored);
        if (!busy()) return start_handshake(std::move(socket), who);
        refusals_.refused(who, RefusalLog::Why::busy);
        // A crowd of callers at a busy line is not answered one by one.
        if (refusing_ >= max_refusing) {
            socket.close(ignored);
            return;
        }
        ++refusing_;
        std::make_shared<Handshake>(
            std::move(socket), path_, options_, local_pages_only_, [] { return http::status::service_unavailable; },
            [this](std::shared_ptr<PlainConnection>) { --refusing_; })
            ->start();
    }

    // A caller at a free line: the first of those whose request comes while
    // the line is still free is upgraded; the others are told it is busy.
    // With too many callers that have not sent their request, the oldest is
    // given up: a real caller sends its request at once.
    void start_handshake(tcp::socket socket, const std::string& who) {
        std::erase_if(pending_handshakes_, [](const std::weak_ptr<Handshake>& h) { return h.expired(); });
        if (pending_ >= max_pending) drop_oldest_pending();
        enum class Stage { pending, refused, upgrading };
        auto stage = std::make_shared<Stage>(Stage::pending);
        ++pending_;
        auto decide = [this, stage, who] {
            --pending_;
            if (busy()) {
                *stage = Stage::refused;
                refusals_.refused(who, RefusalLog::Why::busy);
                return http::status::service_unavailable;
            }
            *stage = Stage::upgrading;
            upgrading_ = true;
            return http::status::ok;
        };
        auto done = [this, stage](std::shared_ptr<PlainConnection> conn) {
            if (*stage == Stage::pending) --pending_;
            if (*stage != Stage::upgrading) return;
            upgrading_ = false;
            waiting_ = std::move(conn);
        };
        auto handshake = std::make_shared<Handshake>(std::move(socket), path_, options_, local_pages_only_, decide, done);
        pending_handshakes_.push_back(handshake);
        handshake->start();
    }

    void drop_oldest_pending() {
        for (const auto& weak : pending_handshakes_) {
            const auto h = weak.lock();
            if (h && h->awaiting_request()) return h->drop();
        }
    }

    // A caller that is gone, once its last bytes are read, makes room for
    // the one waiting.
    void take_caller() {
        refusals_.tick();
        if (!alive(caller_)) caller_.reset();
        if (!alive(waiting_)) waiting_.reset();
        if (ready_ && !caller_ && waiting_) {
            caller_ = std::move(waiting_);
            ready_ = false;
            ++taken_;
        }
    }

    void tell(const std::string& text) const {
        if (note_) note_(text);
    }

    mutable net::io_context io_;
    tcp::acceptor acceptor_;
    int listen_fd_ = -1;
    std::unique_ptr<CallerIntake> intake_;
    std::string path_;
    WebSocketOptions options_;
    std::vector<AllowRule> allow_;
    std::function<void(const std::string&)> note_;
    std::string name_;
    mutable RefusalLog refusals_;
    bool local_pages_only_;
    std::shared_ptr<Connection> caller_;
    std::shared_ptr<Connection> waiting_;
    ClosingConnection closing_;
    bool ready_ = true;  // the next caller may come in
    uint64_t taken_ = 0;
    int pending_ = 0;         // handshakes of callers at a free line, before their request
    std::vector<std::weak_ptr<Handshake>> pending_handshakes_;  // oldest first
    bool upgrading_ = false;  // one of them is being upgraded
    int refusing_ = 0;
};

// The client end: connected and upgraded when made; the carrier falls
// for good when the server closes or the connection drops.
class WsClientLine : public Line {
public:
    WsClientLine(bool tls, std::string name, std::function<bool()> stop_requested)
        : tls_context_(ssl::context::tls_client), tls_(tls), name_(std::move(name)), watch_(std::move(stop_requested)) {}
    ~WsClientLine() override {
        hangup();
        closing_.finish(io_);
    }

    void connect(const std::string& host, uint16_t port, const std::string& path, uint32_t timeout_ms,
                 const WebSocketOptions& options) {
        if (tls_) set_up_tls(options.ca_file);
        tcp::resolver resolver(io_);
        error_code ec;
        const auto endpoints = resolver.resolve(host, std::to_string(port), ec);
        if (ec) throw LineError("cannot resolve host \"" + host + "\": " + ec.message());
        const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
        // A server that is still starting refuses for a moment: keep trying
        // until the deadline. Once the TCP connection is made, a failure is final.
        for (;;) {
            bool reached = false;
            const std::string why = tls_ ? attempt<TlsConnection>(host, port, path, endpoints, deadline, options, reached)
                                         : attempt<PlainConnection>(host, port, path, endpoints, deadline, options, reached);
            if (why.empty()) return;
            if (watch_.stopped()) throw LineError("connecting to " + name_ + " interrupted");
            if (reached || SteadyClock::now() + retry_gap >= deadline)
                throw LineError("cannot connect to " + name_ + ": " + why);
            const auto retry_at = SteadyClock::now() + retry_gap;
            while (SteadyClock::now() < retry_at && !watch_.stopped())
                std::this_thread::sleep_until(watch_.next_look(retry_at));
        }
    }

    size_t read(uint8_t* buf, size_t n) override {
        poll(io_);
        return conn_ && n > 0 ? conn_->read(buf, n) : 0;
    }
    size_t write(const uint8_t* buf, size_t n) override {
        poll(io_);
        if (!conn_ || n == 0) return 0;
        const size_t put = conn_->write(buf, n);
        poll(io_);
        return put;
    }
    bool carrier() const override {
        poll(io_);
        return conn_ && conn_->open();
    }
    void hangup() override {
        closing_.begin(std::move(conn_));
    }
    bool hangup_done() override { return closing_.step(io_); }
    int fd() const override { return conn_ && conn_->open() ? conn_->native_fd() : -1; }
    // As for the server end; over TLS, records the library holds are not
    // seen on the descriptor, so such a line is called every cycle.
    bool moves_in_calls() const override {
        return tls_ || (conn_ && (conn_->has_input() || !conn_->sent_all()));
    }
    std::string describe() const override { return name_; }

private:
    void set_up_tls(const std::string& ca_file) {
        tls_context_.set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                                 ssl::context::no_tlsv1_1);
        tls_context_.set_verify_mode(ssl::verify_peer);
        error_code ec;
        if (ca_file.empty()) tls_context_.set_default_verify_paths(ec);
        else tls_context_.load_verify_file(ca_file, ec);
        if (ec)
            throw LineError(ca_file.empty() ? "cannot load the system's CA certificates: " + ec.message()
                                            : "cannot read CA file " + ca_file + ": " + ec.message());
    }

    // One try: "" once connected and upgraded, else what went wrong.
    template <class Conn>
    std::string attempt(const std::string& host, uint16_t port, const std::string& path,
                        const tcp::resolver::results_type& endpoints, SteadyClock::time_point deadline,
                        const WebSocketOptions& options, bool& reached) {
        std::shared_ptr<Conn> c;
        if constexpr (std::is_same_v<Conn, TlsConnection>) c = std::make_shared<Conn>(options, io_, tls_context_);
        else c = std::make_shared<Conn>(options, io_);
        tcp::socket& socket = beast::get_lowest_layer(c->ws());
        std::string why = run_step(socket, deadline, "connection", [&](auto done) {
            net::async_connect(socket, endpoints, [done](error_code e, const tcp::endpoint&) { done(e); });
        });
        reached = why.empty();
        if (reached) {
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
        }
        // Once connected, the handshakes have their own time.
        const auto handshake_deadline = SteadyClock::now() + handshake_limit;
        if constexpr (std::is_same_v<Conn, TlsConnection>) {
            if (why.empty()) why = tls_handshake(*c, host, handshake_deadline);
        }
        if (why.empty()) why = upgrade(*c, host, port, path, handshake_deadline);
        if (!why.empty()) {
            c->abort();
            return why;
        }
        c->start();
        conn_ = c;
        return {};
    }

    std::string tls_handshake(TlsConnection& c, const std::string& host, SteadyClock::time_point deadline) {
        auto& tls = c.ws().next_layer();
        // The name goes out for the server to choose its certificate, and
        // the certificate must be for that name.
        SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
        tls.set_verify_callback(ssl::host_name_verification(host));
        return run_step(tls.next_layer(), deadline, "TLS handshake",
                        [&](auto done) { tls.async_handshake(ssl::stream_base::client, done); });
    }

    template <class Conn>
    std::string upgrade(Conn& c, const std::string& host, uint16_t port, const std::string& path,
                        SteadyClock::time_point deadline) {
        websocket::response_type response;
        response.result(http::status::unknown);  // stays so unless an answer comes
        const std::string why =
            run_step(beast::get_lowest_layer(c.ws()), deadline, "websocket handshake", [&](auto done) {
                c.ws().async_handshake(response, host_port(host, port), path, done);
            });
        if (!why.empty() && response.result_int() != 0)
            return "the server answered " + std::to_string(response.result_int()) + " " +
                   std::string(response.reason());
        return why;
    }

    // Runs one asynchronous step to its end, closing the socket if the
    // deadline passes first; "" or what went wrong.
    template <class Start>
    std::string run_step(tcp::socket& socket, SteadyClock::time_point deadline, const char* what, Start start) {
        struct Outcome {
            error_code ec;
            bool done = false;
        };
        auto outcome = std::make_shared<Outcome>();
        start([outcome](error_code ec) {
            outcome->ec = ec;
            outcome->done = true;
        });
        if (!run_until(io_, [&] { return outcome->done; }, deadline, watch_)) {
            error_code ignored;
            socket.close(ignored);
            run_until(io_, [&] { return outcome->done; }, SteadyClock::now() + close_limit);
            return std::string(what) + (watch_.stopped() ? " interrupted" : " timed out");
        }
        return outcome->ec ? std::string(what) + " failed: " + outcome->ec.message() : std::string();
    }

    mutable net::io_context io_;
    ssl::context tls_context_;
    bool tls_;
    std::string name_;
    StopWatch watch_;
    std::shared_ptr<Connection> conn_;
    ClosingConnection closing_;
};

}  // namespace

std::shared_ptr<Line> listen_websocket(const std::string& host, uint16_t port, const std::string& path,
                                       const OpenOptions& options) {
    auto line = std::make_shared<WsListenLine>(host, port, path, options);
    line->listen(host, port);
    return line;
}

std::shared_ptr<Line> connect_websocket(bool tls, const std::string& host, uint16_t port, const std::string& path,
                                        uint32_t timeout_ms, const WebSocketOptions& options,
                                        const std::function<bool()>& stop_requested) {
    auto line = std::make_shared<WsClientLine>(tls, std::string(tls ? "wss://" : "ws://") + host_port(host, port) + path,
                                               stop_requested);
    line->connect(host, port, path, timeout_ms, options);
    return line;
}

}  // namespace lines
