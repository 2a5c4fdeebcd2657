// Running razu (and helpers such as socat or tmux) as child processes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/workdir.h"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Result {
    int status = -1;  // exit status; -1 when it had to be killed
    std::string output;  // standard output and error together
};

class Process {
public:
    // Starts program with args in directory cwd; output goes to a file.
    Process(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd);
    ~Process();  // kills the process if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    Result wait(std::chrono::milliseconds limit);
    void kill_now();
    void interrupt();  // SIGINT, as Ctrl-C
    void signal(int sig);
    pid_t pid() const { return pid_; }
    std::string output_so_far() const;

private:
    pid_t pid_ = -1;
    fs::path log_;
    int status_ = -1;
};

Result run(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd,
           std::chrono::milliseconds limit = 60s);
Result razu(const std::vector<std::string>& args, const fs::path& cwd, std::chrono::milliseconds limit = 60s);
std::string razu_binary();

// A fresh directory per test that the test itself does not enter: the
// processes it starts run there.
struct Scratch : testhost::Workdir {
    Scratch() : Workdir(Cwd::keep) {}
};

void write_file(const fs::path& p, const std::string& bytes);
std::string read_file(const fs::path& p);
std::string random_bytes(size_t n, unsigned seed);
// The file of that name in dir, whatever the case of its letters.
fs::path find_file(const fs::path& dir, const std::string& name);
uint16_t free_tcp_port();
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace e2e
