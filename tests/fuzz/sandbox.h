// The directory a channel target works in, made once per process under
// $TMPDIR (or /tmp) and removed at exit with the target's static sandbox.
// A crash or a time-out ends the process without running destructors, so
// scripts/fuzz.sh also gives each target a TMPDIR of its own and removes it
// afterwards.
//   <root>/a/b          the current directory (zodida.cfg, files to send)
//   <root>/a/b/IN       the receiving directory
// Two empty levels above the current directory let a name that climbs out
// of it land where check_tree() sees it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "fuzz_input.h"
#include "platform/dosfile.h"
#include "tests/support/workdir.h"

namespace fuzz {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class Sandbox {
public:
    Sandbox() : root_(work_.path()), cwd_(root_ / "a" / "b") {
        fs::create_directories(cwd_ / "IN");
        if (chdir(cwd_.c_str()) != 0) fail("chdir", __FILE__, __LINE__);
    }

    const fs::path& cwd() const { return cwd_; }
    fs::path in() const { return cwd_ / "IN"; }

    void write_file(const fs::path& p, const std::string& content) const {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    }
    // Files that belong to the fixture, relative to the current directory.
    void keep(const std::string& relative) { kept_.insert(relative); }

    // Empties the receiving directory.
    void clear_in() const {
        for (const auto& e : fs::directory_iterator(in())) fs::remove_all(e.path());
    }

    // The receiving directory at the start of a run: a complete F.TXT
    // (no attribute), which nothing may overwrite, and, with
    // incomplete_copy, an incomplete F______1.TXT of 4000 bytes (archive
    // attribute), the copy the next free name finds. `dos_dir` is the
    // directory as the channel names it.
    bool incomplete_copy = false;
    static inline const std::string complete_content = std::string(100, 'K');
    void prepare_in(const std::string& dos_dir) const {
        clear_in();
        place(dos_dir + "F.TXT", complete_content, 0);
        if (incomplete_copy) place(dos_dir + "F______1.TXT", std::string(4000, 'p'), platform::dos::attr_archive);
    }
    // After a run: the complete file is intact and nothing was created
    // outside the receiving directory.
    void check_in() const {
        check_tree(true);
        FUZZ_CHECK(read_file(in() / "F.TXT") == complete_content);
    }

    // Files to send, in the current directory: S1.BIN, S1680.BIN,
    // S3361.BIN and S5000.BIN, of that many pseudo-random bytes.
    static constexpr size_t send_sizes[4] = {1, 1680, 3361, 5000};
    static std::string send_name(size_t size) { return "S" + std::to_string(size) + ".BIN"; }
    static std::string send_content(size_t size) {
        std::string s(size, '\0');
        uint32_t x = 12345;
        for (char& c : s) {
            x = x * 1103515245 + 12345;
            c = static_cast<char>(x >> 16);
        }
        return s;
    }
    void write_files_to_send() {
        for (size_t size : send_sizes) {
            write_file(cwd_ / send_name(size), send_content(size));
            keep(send_name(size));
        }
    }
    // Sending never changes the file sent.
    void check_file_to_send(size_t size) const {
        FUZZ_CHECK(read_file(cwd_ / send_name(size)) == send_content(size));
    }

    // Everything under the root is either part of the fixture or a plain
    // file directly in the receiving directory (when allowed).
    void check_tree(bool files_in_receiving_dir_allowed) const {
        for (auto it = fs::recursive_directory_iterator(root_); it != fs::end(it); ++it) {
            fs::path p = it->path();
            if (p == root_ / "a" || p == cwd_ || p == in()) continue;
            if (p.parent_path() == in() && files_in_receiving_dir_allowed && it->is_regular_file())
                continue;
            if (p.parent_path() == cwd_ || p.parent_path().parent_path() == cwd_) {
                std::string rel = fs::relative(p, cwd_).string();
                if (kept_.count(rel)) continue;
            }
            std::fprintf(stderr, "unexpected entry: %s\n", p.c_str());
            fail("something was created outside the receiving directory", __FILE__, __LINE__);
        }
    }

private:
    static void place(const std::string& dos_name, const std::string& content, uint16_t attr) {
        platform::dos::Handle h;
        FUZZ_CHECK(platform::dos::create(dos_name, h) == platform::dos::ok);
        size_t written = 0;
        platform::dos::write(h, content.data(), content.size(), written);
        platform::dos::close(h);
        FUZZ_CHECK(written == content.size());
        FUZZ_CHECK(platform::dos::set_attributes(dos_name, attr) == platform::dos::ok);
    }

    testhost::Workdir work_{testhost::Workdir::Cwd::keep};
    const fs::path root_, cwd_;
    std::set<std::string> kept_;
};

}  // namespace fuzz
