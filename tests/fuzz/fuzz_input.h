// Reading a fuzz input as a stream of small fields, and the check that
// turns a broken invariant into a crash libFuzzer reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

    bool empty() const { return p_ == end_; }
    size_t left() const { return static_cast<size_t>(end_ - p_); }
    uint8_t byte() { return p_ == end_ ? 0 : *p_++; }
    uint16_t word() {
        uint16_t lo = byte();
        return static_cast<uint16_t>(lo | (byte() << 8));
    }
    // Up to n bytes (fewer at the end of the input).
    std::string bytes(size_t n) {
        if (n > left()) n = left();
        std::string s(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return s;
    }
    std::string rest() { return bytes(left()); }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "invariant broken at %s:%d: %s\n", file, line, what);
    std::abort();
}

// Descriptors open in the process: a command that ends must have closed
// every file it opened.
inline size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Names what each open descriptor refers to, for a report.
inline void list_descriptors() {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec);
        std::fprintf(stderr, "  fd %s -> %s\n", e.path().filename().c_str(), target.c_str());
    }
}

// With RAZU_FUZZ_TRACE set, the channel targets print how each run ended.
inline void trace(const std::string& what) {
    static const bool on = std::getenv("RAZU_FUZZ_TRACE") != nullptr;
    if (on) std::fprintf(stderr, "%s\n", what.c_str());
}

}  // namespace fuzz

#define FUZZ_CHECK(cond) \
    do { \
        if (!(cond)) ::fuzz::fail(#cond, __FILE__, __LINE__); \
    } while (0)
