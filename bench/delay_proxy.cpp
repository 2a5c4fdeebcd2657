// A TCP proxy that delays every byte by a fixed time in each direction, as
// a long line would, without limiting its rate.
//
//   delay_proxy --delay-ms D --target HOST:PORT [--listen [HOST:]PORT]
//
// Listens (by default on 127.0.0.1 at a port of the system's choice) and,
// for each caller, connects to the target and forwards both ways: each
// byte is written on D ms after it was read, so a round trip through the
// proxy takes 2 x D more. Bytes wait in a timed queue per direction, read
// as fast as they come (up to 64 MiB queued a direction), so the proxy
// adds delay, not a bandwidth limit. A half-close is forwarded after the
// same delay; a reset or an error on either side closes both. Prints
// "ready PORT" once it listens; on SIGTERM or SIGINT it prints
// "a->b N b->a M" (bytes delivered from callers to the target and back,
// over all connections) and exits 0.

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr size_t read_size = 256 * 1024;
constexpr size_t queue_limit = 64 * 1024 * 1024;  // a direction reads no more while this much waits
constexpr size_t write_gather = 4 * 1024 * 1024;  // bytes due at once go out in one write up to this

struct Options {
    Clock::duration delay{};
    std::string target_host;
    std::string target_port;
    std::string listen_host = "127.0.0.1";
    unsigned short listen_port = 0;
};

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: delay_proxy --delay-ms D --target HOST:PORT [--listen [HOST:]PORT]\n");
    std::exit(2);
}

// Splits "HOST:PORT" at its last colon; with `host_optional`, a bare PORT
// leaves `host` as it is.
bool split_address(const std::string& text, std::string& host, std::string& port, bool host_optional)
{
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        if (!host_optional)
            return false;
        port = text;
    } else {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    return !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
           std::stoul(port) <= 65535;
}

Options parse_options(int argc, char** argv)
{
    Options o;
    bool have_delay = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            usage();
        const std::string value = argv[++i];
        if (arg == "--delay-ms") {
            char* end = nullptr;
            const double ms = std::strtod(value.c_str(), &end);
            if (end == value.c_str() || *end != '\0' || !(ms >= 0 && ms <= 60000))
                usage();
            o.delay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
            have_delay = true;
        } else if (arg == "--target") {
            if (!split_address(value, o.target_host, o.target_port, false))
                usage();
        } else if (arg == "--listen") {
            std::string port;
            if (!split_address(value, o.listen_host, port, true))
                usage();
            o.listen_port = static_cast<unsigned short>(std::stoul(port));
        } else {
            usage();
        }
    }
    if (!have_delay || o.target_port.empty())
        usage();
    return o;
}

// Bytes delivered over all connections, printed at the end.
struct Totals {
    uint64_t to_target = 0;
    uint64_t to_caller = 0;
};

struct Connection;

// One direction: reads from `from`, queues what it read with the time it is
// due, writes it to `to` once due. An empty chunk stands for the end of
// the input, forwarded as a half-close.
class Direction {
public:
    Direction(Connection& owner, tcp::socket& from, tcp::socket& to, uint64_t& delivered)
        : owner_(owner), from_(from), to_(to), timer_(from.get_executor()), delivered_(delivered)
    {
    }

    void start() { read_more(); }

    void cancel() { timer_.cancel(); }

private:
    struct Chunk {
        Clock::time_point due;
        std::vector<uint8_t> bytes;
    };

    void read_more();
    void on_read(const error_code& ec, size_t n);
    void write_due();
    void on_written(const error_code& ec, size_t chunks, size_t n);

    Connection& owner_;
    tcp::socket& from_;
    tcp::socket& to_;
    net::steady_timer timer_;
    uint64_t& delivered_;
    std::array<uint8_t, read_size> buffer_{};
    std::deque<Chunk> queue_;
    size_t queued_ = 0;
    bool reading_ = false;
    bool input_ended_ = false;
    bool writing_ = false;  // a write or a wait for the front chunk is in progress
};

struct Connection : std::enable_shared_from_this<Connection> {
    Connection(tcp::socket caller_socket, const Options& options, Totals& totals)
        : options(options), caller(std::move(caller_socket)), target(caller.get_executor()),
          upstream(*this, caller, target, totals.to_target), downstream(*this, target, caller, totals.to_caller)
    {
    }

    void start(const tcp::resolver::results_type& endpoints)
    {
        net::async_connect(target, endpoints, [self = shared_from_this()](const error_code& ec, const tcp::endpoint&) {
            if (ec) {
                std::fprintf(stderr, "delay_proxy: connect to the target: %s\n", ec.message().c_str());
                self->close();
                return;
            }
            for (tcp::socket* s : {&self->caller, &self->target})
                s->set_option(tcp::no_delay(true));
            self->upstream.start();
            self->downstream.start();
        });
    }

    void close()
    {
        error_code ignored;
        caller.close(ignored);
        target.close(ignored);
        upstream.cancel();
        downstream.cancel();
    }

    const Options& options;
    tcp::socket caller;
    tcp::socket target;
    Direction upstream;
    Direction downstream;
};

void Direction::read_more()
{
    if (reading_ || input_ended_ || queued_ >= queue_limit)
        return;
    reading_ = true;
    from_.async_read_some(net::buffer(buffer_),
                          [self = owner_.shared_from_this(), this](const error_code& ec, size_t n) { on_read(ec, n); });
}

void Direction::on_read(const error_code& ec, size_t n)
{
    reading_ = false;
    const auto due = Clock::now() + owner_.options.delay;
    if (ec == net::error::eof) {
        input_ended_ = true;
        queue_.push_back({due, {}});
    } else if (ec) {
        owner_.close();
        return;
    } else {
        queue_.push_back({due, std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n))});
        queued_ += n;
    }
    write_due();
    read_more();
}

// Writes every chunk already due in one gathered write, forwards a due end
// of input, or waits for the front chunk's time.
void Direction::write_due()
{
    if (writing_ || queue_.empty())
        return;
    const auto now = Clock::now();
    if (queue_.front().due > now) {
        writing_ = true;
        timer_.expires_at(queue_.front().due);
        timer_.async_wait([self = owner_.shared_from_this(), this](const error_code& ec) {
            writing_ = false;
            if (!ec)
                write_due();
        });
        return;
    }
    if (queue_.front().bytes.empty()) {
        error_code ignored;
        to_.shutdown(tcp::socket::shutdown_send, ignored);
        queue_.pop_front();
        return;
    }
    std::vector<net::const_buffer> buffers;
    size_t bytes = 0;
    for (const Chunk& c : queue_) {
        if (c.due > now || c.bytes.empty() || bytes >= write_gather)
            break;
        buffers.emplace_back(net::buffer(c.bytes));
        bytes += c.bytes.size();
    }
    writing_ = true;
    net::async_write(to_, buffers,
                     [self = owner_.shared_from_this(), this, chunks = buffers.size()](const error_code& ec, size_t n) {
                         on_written(ec, chunks, n);
                     });
}

void Direction::on_written(const error_code& ec, size_t chunks, size_t n)
{
    writing_ = false;
    if (ec) {
        owner_.close();
        return;
    }
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(chunks));
    queued_ -= n;
    delivered_ += n;
    write_due();
    read_more();
}

void accept_next(tcp::acceptor& acceptor, const tcp::resolver::results_type& target, const Options& options,
                 Totals& totals)
{
    acceptor.async_accept([&](const error_code& ec, tcp::socket socket) {
        if (!ec)
            std::make_shared<Connection>(std::move(socket), options, totals)->start(target);
        accept_next(acceptor, target, options, totals);
    });
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parse_options(argc, argv);
    net::io_context io;
    try {
        const auto target = tcp::resolver(io).resolve(options.target_host, options.target_port);
        error_code ec;
        const auto listen_address = net::ip::make_address(options.listen_host, ec);
        if (ec) {
            std::fprintf(stderr, "delay_proxy: not an address to listen on: %s\n", options.listen_host.c_str());
            return 2;
        }
        tcp::acceptor acceptor(io, tcp::endpoint(listen_address, options.listen_port));
        Totals totals;
        net::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](const error_code&, int) {
            std::printf("a->b %llu b->a %llu\n", static_cast<unsigned long long>(totals.to_target),
                        static_cast<unsigned long long>(totals.to_caller));
            std::fflush(stdout);
            io.stop();
        });
        accept_next(acceptor, target, options, totals);
        std::printf("ready %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
        std::fflush(stdout);
        io.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "delay_proxy: %s\n", e.what());
        return 1;
    }
    return 0;
}
