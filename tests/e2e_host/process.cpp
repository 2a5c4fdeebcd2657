#include "process.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/support/sockets.h"

namespace e2e {

namespace {
int counter = 0;
}

Process::Process(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd) {
    log_ = fs::temp_directory_path() /
           ("razu-e2e-log-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".txt");
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
        const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::setpgid(0, 0);
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
}

Process::~Process() {
    kill_now();
    std::error_code ec;
    fs::remove(log_, ec);
}

void Process::kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void Process::interrupt() { signal(SIGINT); }

void Process::signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

Result Process::wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            pid_ = -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= until) {
            kill_now();
            status_ = -1;
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    return {status_, output_so_far()};
}

std::string Process::output_so_far() const { return read_file(log_); }

std::string razu_binary() { return RAZU_BINARY; }

Result run(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd,
           std::chrono::milliseconds limit) {
    Process p(program, args, cwd);
    return p.wait(limit);
}

Result razu(const std::vector<std::string>& args, const fs::path& cwd, std::chrono::milliseconds limit) {
    return run(razu_binary(), args, cwd, limit);
}

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

fs::path find_file(const fs::path& dir, const std::string& name) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
            }))
            return e.path();
    }
    return {};
}

uint16_t free_tcp_port() { return testhost::free_loopback_port(); }

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

}  // namespace e2e
