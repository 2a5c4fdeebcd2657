// What the end-to-end benchmarks share: a scratch directory, test files of
// three kinds, a host call counter and process CPU time.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "contract/first_call.h"
#include "contract/tpar.h"

namespace bench {

namespace fs = std::filesystem;

inline constexpr size_t MiB = 1024 * 1024;
inline constexpr size_t block_bytes = 1680;

// A directory under /tmp, made the current directory, removed at exit.
// The path is never destroyed, so that the exit handler still finds it.
inline const fs::path& scratch() {
    static const fs::path* dir = [] {
        char tmpl[] = "/tmp/razu-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        auto* p = new fs::path(tmpl);
        fs::current_path(*p);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(scratch(), ec);
        });
        return p;
    }();
    return *dir;
}

enum class Kind { random, text, zeros };

inline const char* kind_name(Kind k) {
    return k == Kind::random ? "random" : k == Kind::text ? "text" : "zeros";
}

inline std::string content(Kind kind, size_t size) {
    std::string s(size, '\0');
    if (kind == Kind::random) {
        std::mt19937_64 rng(size);
        for (char& c : s) c = static_cast<char>(rng());
    } else if (kind == Kind::text) {
        static const std::string words =
            "Le transfert du fichier est termin\x82, la ligne reste ouverte pour le suivant.\r\n";
        for (size_t i = 0; i < size; ++i) s[i] = words[i % words.size()];
    }
    return s;
}

inline void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The first call of a command whose one parameter is its mode.
inline void first_call(TPar& p, uint8_t voie, char mode, const std::string& registreA) {
    fill_first_call(p, voie, registreA, {std::string(1, mode)});
}

}  // namespace bench
