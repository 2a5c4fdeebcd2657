// A throttled null modem between two pseudo-terminals.
//
//   throttle_link --rate BYTES_PER_SECOND [--seven-bit] LINK_A LINK_B
//
// Makes two ptys, links their slave sides at LINK_A and LINK_B, then relays
// bytes in both directions, each direction at most BYTES_PER_SECOND, as a
// serial line of that character rate would carry them. With --seven-bit it
// clears bit 7 of every byte, as a 7-bit line does. Each direction queues
// at most 4 KiB, so a fast writer is held back by its pty buffer as it
// would be by a serial port's. It holds
// both slave sides open, so a program closing its end does not hang up
// the other. Prints "ready" once the links exist; on SIGTERM or SIGINT it
// prints "a->b N b->a M" (bytes carried) and exits 0.

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "throttle_link: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: throttle_link --rate BYTES_PER_SECOND [--seven-bit] LINK_A LINK_B\n");
    std::exit(2);
}

double now_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Pty {
    int master = -1;
    int slave = -1;
};

// Opens a pty, puts both sides in raw mode (no echo before the program
// on the slave side sets its own modes) and links the slave at `link`.
Pty open_linked_pty(const std::string& link)
{
    Pty p;
    p.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0)
        fail("posix_openpt");
    const char* name = ptsname(p.master);
    if (name == nullptr)
        fail("ptsname");
    p.slave = open(name, O_RDWR | O_NOCTTY);
    if (p.slave < 0)
        fail(std::string("open ") + name);
    for (int fd : {p.master, p.slave}) {
        termios t{};
        if (tcgetattr(fd, &t) != 0)
            fail("tcgetattr");
        cfmakeraw(&t);
        if (tcsetattr(fd, TCSANOW, &t) != 0)
            fail("tcsetattr");
    }
    if (fcntl(p.master, F_SETFL, fcntl(p.master, F_GETFL) | O_NONBLOCK) != 0)
        fail("fcntl");
    unlink(link.c_str());
    if (symlink(name, link.c_str()) != 0)
        fail("symlink " + link);
    return p;
}

// One direction of the line. Bytes are taken from `from` as soon as they
// come, into a transmit queue of the size a serial driver keeps (so a
// program that flushes its output on exit does not lose what it wrote
// before), and leave for `to` no faster than the line rate. `credit`
// counts the bytes the line may carry now; it is capped so that an idle
// line does not save up time.
struct Direction {
    int from = -1;
    int to = -1;
    double credit = 0;
    std::array<unsigned char, 4096> queue{};
    std::size_t begin = 0;
    std::size_t end = 0;
    unsigned long long carried = 0;

    std::size_t queued() const { return end - begin; }
    bool has_room() const { return begin > 0 || end < queue.size(); }

    void earn(double bytes, double cap) { credit = std::min(cap, credit + bytes); }

    void take(bool seven_bit)
    {
        if (begin > 0) {
            std::memmove(queue.data(), queue.data() + begin, queued());
            end -= begin;
            begin = 0;
        }
        const ssize_t n = read(from, queue.data() + end, queue.size() - end);
        if (n <= 0)
            return;
        if (seven_bit)
            for (std::size_t i = end; i < end + static_cast<std::size_t>(n); ++i)
                queue[i] &= 0x7F;
        end += static_cast<std::size_t>(n);
    }

    // Sends what the line has time for; what `to` cannot take yet stays.
    void send()
    {
        const auto allowed = static_cast<std::size_t>(std::min(credit, static_cast<double>(queued())));
        if (allowed == 0)
            return;
        const ssize_t n = write(to, queue.data() + begin, allowed);
        if (n <= 0)
            return;
        begin += static_cast<std::size_t>(n);
        credit -= static_cast<double>(n);
        carried += static_cast<unsigned long long>(n);
    }
};

struct Options {
    double rate = 0;
    bool seven_bit = false;
    std::string link_a;
    std::string link_b;
};

Options parse_options(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rate" && i + 1 < argc) {
            char* end = nullptr;
            o.rate = std::strtod(argv[++i], &end);
            if (end == nullptr || *end != '\0' || !(o.rate >= 1 && o.rate <= 1e10))
                usage();
        } else if (arg == "--seven-bit") {
            o.seven_bit = true;
        } else if (o.link_a.empty()) {
            o.link_a = arg;
        } else if (o.link_b.empty()) {
            o.link_b = arg;
        } else {
            usage();
        }
    }
    if (o.rate == 0 || o.link_b.empty())
        usage();
    return o;
}

// A program that writes its last bytes, drains and flushes its pty at
// once (sz does with its final "OO") loses them unless the relay has read
// them in between: a pty's drain does not wait for the other side, as a
// serial port's waits for the wire. Real-time scheduling wakes the relay
// within microseconds of a write; without the privilege it runs as is.
void take_bytes_promptly()
{
    const sched_param param{10};
    if (sched_setscheduler(0, SCHED_FIFO, &param) != 0)
        std::fprintf(stderr, "throttle_link: no real-time scheduling (%s); bytes flushed right after"
                             " their write may be lost\n", std::strerror(errno));
}

void relay(const Options& o, Direction& ab, Direction& ba)
{
    // Bytes leave in slices of about two milliseconds of line time (at
    // least one byte): fine enough for the protocols, coarse enough to keep
    // the relay's own load small. Credit may reach two slices so that a
    // late wake-up does not cost line time.
    const double slice = std::max(1.0, o.rate * 0.002);
    double last = now_seconds();
    while (stop_requested == 0) {
        const double now = now_seconds();
        for (Direction* d : {&ab, &ba})
            d->earn((now - last) * o.rate, 2 * slice);
        last = now;

        // fds[0] is a's master (ab.from, ba.to), fds[1] b's (ba.from, ab.to).
        std::array<pollfd, 2> fds{pollfd{ab.from, 0, 0}, pollfd{ba.from, 0, 0}};
        double wait = 0.05;
        for (std::size_t i = 0; i < 2; ++i) {
            Direction& d = i == 0 ? ab : ba;
            if (d.has_room())
                fds[i].events |= POLLIN;
            if (d.queued() == 0)
                continue;
            const double due = std::min(slice, static_cast<double>(d.queued()));
            if (d.credit >= due)
                fds[1 - i].events |= POLLOUT;
            else
                wait = std::min(wait, (due - d.credit) / o.rate);
        }
        const timespec timeout{0, static_cast<long>(wait * 1e9)};
        if (ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0 && errno != EINTR)
            fail("ppoll");
        for (std::size_t i = 0; i < 2; ++i) {
            Direction& d = i == 0 ? ab : ba;
            if ((fds[i].revents & POLLIN) != 0)
                d.take(o.seven_bit);
            if ((fds[1 - i].revents & POLLOUT) != 0)
                d.send();
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    const Options o = parse_options(argc, argv);
    std::signal(SIGTERM, request_stop);
    std::signal(SIGINT, request_stop);
    std::signal(SIGPIPE, SIG_IGN);
    take_bytes_promptly();

    const Pty a = open_linked_pty(o.link_a);
    const Pty b = open_linked_pty(o.link_b);
    Direction ab;
    ab.from = a.master;
    ab.to = b.master;
    Direction ba;
    ba.from = b.master;
    ba.to = a.master;
    std::printf("ready\n");
    std::fflush(stdout);

    relay(o, ab, ba);

    std::printf("a->b %llu b->a %llu\n", ab.carried, ba.carried);
    unlink(o.link_a.c_str());
    unlink(o.link_b.c_str());
    return 0;
}
