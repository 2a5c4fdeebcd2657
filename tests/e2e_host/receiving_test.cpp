// The receiving directory as separate razu processes find it: the mark of
// an incomplete copy outlives the process without extended attributes, the
// free space is that of the receiving directory, and two processes never
// receive into one file.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <optional>

#include "process.h"

using namespace e2e;

namespace {

const char* verify_text(const std::string& variant) {
    return variant == "shunt" ? "reconst. dyn." : "Reconstruction fiable";
}

// A file system mounted over dir for one test (as root); unmounted at the end.
class Mount {
public:
    Mount(const fs::path& dir, const char* type, const char* options) : dir_(dir) {
        fs::create_directories(dir);
        mounted_ = ::mount(type, dir.c_str(), type, 0, options) == 0;
    }
    ~Mount() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path dir_;
    bool mounted_ = false;
};

// Sets an environment variable for the processes the test starts.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (value) ::setenv(name, value, 1);
    }
    ~EnvVar() { ::unsetenv(name_); }

private:
    const char* name_;
};

struct RestartCase {
    const char* variant;
    bool ramfs;  // a real file system without extended attributes; else the test razu told to refuse them
};

// The shipped razu on ramfs; else the test build, which RAZU_REFUSE_XATTRS
// makes refuse extended attributes.
std::string restart_binary(const RestartCase& c) { return c.ramfs ? razu_binary() : RAZU_FAULTS_BINARY; }

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.variant << (c.ramfs ? " on ramfs" : " refusing xattrs"); }

class RestartWithoutXattrs : public testing::TestWithParam<RestartCase> {};

}  // namespace

// The receiving razu dies in the middle of a file; the next razu run finds
// the copy still marked incomplete (in the attribute records), verifies
// and resumes it instead of putting the file beside it.
TEST_P(RestartWithoutXattrs, InterruptedCopyIsResumedByTheNextProcess) {
    const RestartCase c = GetParam();
    Scratch s;
    // Large enough to be caught mid-transfer on an unthrottled loopback line.
    const std::string data = random_bytes(24 * 1024 * 1024, 41);
    write_file(s / "out/big.bin", data);
    std::optional<Mount> ramfs;
    if (c.ramfs) {
        ramfs.emplace(s / "in", "ramfs", "");
        if (!ramfs->mounted()) GTEST_SKIP() << "cannot mount a ramfs here (needs root)";
    }
    EnvVar refuse("RAZU_REFUSE_XATTRS", c.ramfs ? nullptr : "1");
    fs::create_directories(s / "in");

    const auto receive = [&](const std::string& port) {
        return std::make_unique<Process>(
            restart_binary(c),
            std::vector<std::string>{"--plain", "receive", "in", "--line", "tcp-listen:127.0.0.1:" + port, "--variant",
                                     c.variant},
            s.path());
    };
    const auto send = [&](const std::string& port) {
        return std::make_unique<Process>(
            restart_binary(c),
            std::vector<std::string>{"--plain", "send", "big.bin", "--line", "tcp:127.0.0.1:" + port, "--variant",
                                     c.variant},
            s / "out");
    };

    auto port = std::to_string(free_tcp_port());
    auto receiver = receive(port);
    auto sender = send(port);
    ASSERT_TRUE(wait_for(
        [&] {
            const fs::path f = find_file(s / "in", "big.bin");
            std::error_code ec;
            return !f.empty() && fs::file_size(f, ec) >= 15 * 1680;
        },
        60s))
        << receiver->output_so_far();
    receiver->kill_now();
    sender->kill_now();
    const fs::path copy = find_file(s / "in", "big.bin");
    ASSERT_LT(fs::file_size(copy), data.size());
    EXPECT_EQ(::getxattr(copy.c_str(), "user.DOSATTRIB", nullptr, 0), -1);
    EXPECT_TRUE(fs::exists(s / "in/.razu-attributes" / copy.filename()));

    port = std::to_string(free_tcp_port());
    receiver = receive(port);
    const Result sent = send(port)->wait(120s);
    const Result got = receiver->wait(30s);
    EXPECT_EQ(sent.status, 0) << sent.output;
    EXPECT_EQ(got.status, 0) << got.output;
    EXPECT_NE(got.output.find(verify_text(c.variant)), std::string::npos) << got.output;
    EXPECT_TRUE(read_file(copy) == data) << "resumed file differs";
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(s / "in")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names.size(), 2u) << "another file beside the resumed copy";
    EXPECT_FALSE(fs::exists(s / "in/.razu-attributes" / copy.filename())) << "complete file still marked";
}

INSTANTIATE_TEST_SUITE_P(BothReceivers, RestartWithoutXattrs,
                         testing::Values(RestartCase{"shunt", false}, RestartCase{"dial", false},
                                         RestartCase{"shunt", true}, RestartCase{"dial", true}),
                         [](const auto& info) {
                             return std::string(info.param.variant) + (info.param.ramfs ? "_ramfs" : "_refusing");
                         });

// A 3 MiB file is refused by a receiving directory on a 1 MiB file system,
// though razu runs in a directory with room to spare.
TEST(FreeSpace, IsThatOfTheReceivingDirectory) {
    const std::pair<const char*, const char*> cases[] = {{"shunt", "DISQUE PLEIN"},
                                                         {"dial", "Espace disque insuffisant"}};
    for (const auto& [variant, text] : cases) {
        SCOPED_TRACE(variant);
        Scratch s;
        Mount small(s / "in", "tmpfs", "size=1m");
        if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
        write_file(s / "out/big.bin", random_bytes(3 * 1024 * 1024, 43));
        const auto port = std::to_string(free_tcp_port());
        Process receiver(razu_binary(),
                         {"--plain", "receive", "in", "--line", "tcp-listen:127.0.0.1:" + port, "--variant", variant},
                         s.path());
        const Result sent =
            razu({"--plain", "send", "big.bin", "--line", "tcp:127.0.0.1:" + port, "--variant", variant}, s / "out", 60s);
        const Result got = receiver.wait(30s);
        EXPECT_EQ(got.status, 1) << got.output;
        EXPECT_NE(got.output.find(text), std::string::npos) << got.output;
        EXPECT_EQ(sent.status, 1) << sent.output;
        EXPECT_TRUE(fs::is_empty(s / "in"));
    }
}

// Two razu processes receive into one directory; two callers upload
// SAME.BIN with different contents, the second while the first is still
// arriving. The second receiver finds the first one's copy held and takes
// the next name: both uploads arrive whole.
TEST(TwoProcesses, SameNameAtOnceLandsInTwoFiles) {
    const std::pair<const char*, const char*> cases[] = {{"shunt", "shunt"}, {"dial", "dial"}, {"shunt", "dial"}};
    for (const auto& [first_variant, second_variant] : cases) {
        SCOPED_TRACE(std::string(first_variant) + " then " + second_variant);
        Scratch s;
        // The first is large enough to be still on the line when the second is over.
        const std::string first = random_bytes(24 * 1024 * 1024, 51), second = random_bytes(200000, 52);
        write_file(s / "out1/same.bin", first);
        write_file(s / "out2/same.bin", second);
        fs::create_directories(s / "in");
        const auto port1 = std::to_string(free_tcp_port()), port2 = std::to_string(free_tcp_port());
        const auto start = [&](const std::string& mode, const std::string& port, const char* variant,
                               const fs::path& cwd) {
            std::vector<std::string> args = {"--plain", mode};
            args.push_back(mode == "send" ? "same.bin" : "in");
            args.insert(args.end(), {"--line", (mode == "send" ? "tcp:127.0.0.1:" : "tcp-listen:127.0.0.1:") + port,
                                     "--variant", variant});
            return std::make_unique<Process>(razu_binary(), args, cwd);
        };
        auto rx1 = start("receive", port1, first_variant, s.path());
        auto rx2 = start("receive", port2, second_variant, s.path());
        auto tx1 = start("send", port1, first_variant, s / "out1");
        ASSERT_TRUE(wait_for(
            [&] {
                const fs::path f = find_file(s / "in", "same.bin");
                std::error_code ec;
                return !f.empty() && fs::file_size(f, ec) >= 10 * 1680;
            },
            60s))
            << rx1->output_so_far();
        auto tx2 = start("send", port2, second_variant, s / "out2");
        ASSERT_TRUE(wait_for([&] { return !find_file(s / "in", "same___1.bin").empty(); }, 60s))
            << rx2->output_so_far();
        EXPECT_EQ(rx1->output_so_far().find("re\xC3\xA7u"), std::string::npos) << "the first was over already";

        const Result sent1 = tx1->wait(120s), sent2 = tx2->wait(120s);
        const Result got1 = rx1->wait(30s), got2 = rx2->wait(30s);
        EXPECT_EQ(sent1.status, 0) << sent1.output;
        EXPECT_EQ(sent2.status, 0) << sent2.output;
        EXPECT_EQ(got1.status, 0) << got1.output;
        EXPECT_EQ(got2.status, 0) << got2.output;
        EXPECT_TRUE(read_file(find_file(s / "in", "same.bin")) == first) << "first upload differs";
        EXPECT_TRUE(read_file(find_file(s / "in", "same___1.bin")) == second) << "second upload differs";
    }
}
