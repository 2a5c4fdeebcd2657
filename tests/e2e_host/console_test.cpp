#include <gtest/gtest.h>

#include <unistd.h>

#include "process.h"

using namespace e2e;

namespace {

// A private tmux server holding razu's console in a pane of known size.
class Tmux {
public:
    explicit Tmux(const std::string& command) : socket_("razu-e2e-" + std::to_string(::getpid())) {
        run_tmux({"new-session", "-d", "-s", "t", "-x", "80", "-y", "24", command});
    }
    ~Tmux() { run_tmux({"kill-server"}); }
    std::string screen() const { return run_tmux({"capture-pane", "-p", "-t", "t"}).output; }
    void keys(const std::string& k) const { run_tmux({"send-keys", "-t", "t", k}); }
    // Row 0, columns 64 and 65: the selected channel.
    std::string selected() const {
        const std::string s = screen();
        const std::string top = s.substr(0, s.find('\n'));
        return top.size() >= 66 ? top.substr(64, 2) : "";
    }

private:
    Result run_tmux(std::vector<std::string> args) const {
        args.insert(args.begin(), {"-L", socket_});
        return run("tmux", args, fs::current_path(), 10s);
    }
    std::string socket_;
};

bool shows(const Tmux& t, const std::string& text) { return t.screen().find(text) != std::string::npos; }

}  // namespace

TEST(Console, F7AbortsTheSelectedChannelWhileTheOtherCompletes) {
    Scratch s;
    write_file(s / "big.bin", random_bytes(60000, 1));
    write_file(s / "small.txt", std::string(3000, 's'));
    write_file(s / "zodida.cfg",
               "NOMBRE=4\r\n"
               "VOIE=1 T 1\r\nDATA=8\r\nLIGNE=loop:2,4800\r\n"
               "VOIE=2 T 2\r\nDATA=8\r\nLIGNE=loop:1,4800\r\n"
               "VOIE=3 T 3\r\nDATA=8\r\nLIGNE=loop:4,4800\r\n"
               "VOIE=4 T 4\r\nDATA=8\r\nLIGNE=loop:3,4800\r\n");
    write_file(s / "jobs.txt",
               "1 shunt send big.bin\n2 shunt receive in2\n3 shunt send small.txt\n4 shunt receive in4\n");
    Tmux tmux("cd " + s.path().string() + " && " + razu_binary() +
              " serve --config zodida.cfg --jobs jobs.txt; echo EXIT=$? > exit.txt; sleep 60");

    ASSERT_TRUE(wait_for([&] { return tmux.selected() == "01"; }, 15s)) << tmux.screen();
    ASSERT_TRUE(wait_for([&] { return shows(tmux, "%"); }, 15s)) << tmux.screen();  // transfers under way
    // All of it fits 80x24: the keys, and a line for each channel.
    EXPECT_TRUE(shows(tmux, "F7 abort selected  Esc abort all")) << tmux.screen();
    for (const char* line : {" 1 shunt send", " 2 shunt receive", " 3 shunt send", " 4 shunt receive"})
        EXPECT_TRUE(shows(tmux, line)) << line << "\n" << tmux.screen();
    tmux.keys("Up");
    ASSERT_TRUE(wait_for([&] { return tmux.selected() == "02"; }, 5s)) << tmux.screen();
    tmux.keys("Down");
    ASSERT_TRUE(wait_for([&] { return tmux.selected() == "01"; }, 5s)) << tmux.screen();

    tmux.keys("F7");
    ASSERT_TRUE(wait_for([&] { return shows(tmux, "E4 ARRET SERVICE"); }, 10s)) << tmux.screen();
    ASSERT_TRUE(wait_for([&] { return shows(tmux, "SMALL.TXT re\xC3\xA7u"); }, 40s)) << tmux.screen();
    EXPECT_TRUE(wait_for([&] { return shows(tmux, "SMALL.TXT \xC3\xA9mis"); }, 10s)) << tmux.screen();
    EXPECT_EQ(read_file(find_file(s / "in4", "small.txt")), std::string(3000, 's'));

    // Escape ends the receiver still waiting on channel 2; razu then exits.
    tmux.keys("Escape");
    // The shell makes the file before it writes the line: wait for the line.
    ASSERT_TRUE(wait_for([&] { return !read_file(s / "exit.txt").empty(); }, 20s)) << tmux.screen();
    EXPECT_EQ(read_file(s / "exit.txt"), "EXIT=1\n");  // one transfer was aborted
}
