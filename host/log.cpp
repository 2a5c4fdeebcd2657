/*
 * Stamps each message with the local time, ends it with a newline and writes it to the log file
 * or, when none is open, to standard error. Every line is flushed at once. One process-wide state
 * holds the level, the file and the hold; the public functions filter by level, and the shared
 * writer only picks the destination.
 */
#include "host/log.h"

#include <cstdio>
#include <ctime>
#include <fmt/format.h>

#include "host/errors.h"

namespace host::log {
namespace {

struct State {
    Level level = Level::normal;
    std::FILE* file = nullptr;  // nullptr: standard error
    bool stderr_held = false;
};
State state;

void write_to(std::FILE* out, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

void write(const std::string& text) {
    const std::string line = stamped(std::chrono::system_clock::now(), text) + "\n";
    if (state.file) write_to(state.file, line);
    else if (!state.stderr_held) write_to(stderr, line);
}

}  // namespace

void configure(Level level, const std::string& file) {
    if (state.file) std::fclose(state.file);
    // Replacing the whole state also drops the closed file pointer and any hold, so if the open
    // below fails, the error can still be logged to standard error.
    state = State{level, nullptr, false};
    if (file.empty()) return;
    // The "e" asks for close-on-exec, so a child program does not inherit the file.
    state.file = std::fopen(file.c_str(), "ae");
    if (!state.file) throw UsageError("--log " + file + ": cannot open for appending");
}

Level level() { return state.level; }

void hold_stderr(bool hold) { state.stderr_held = hold; }

void failure(const std::string& text) { write(text); }

void event(const std::string& text) {
    if (state.level != Level::quiet) write(text);
}

void detail(const std::string& text) {
    if (state.level == Level::verbose) write(text);
}

void fatal(const std::string& text) {
    const std::string line = stamped(std::chrono::system_clock::now(), text) + "\n";
    // Neither the level nor the hold is looked at here.
    if (state.file) write_to(state.file, line);
    write_to(stderr, line);
}

std::string stamped(std::chrono::system_clock::time_point when, const std::string& text) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(when);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&secs, &local);
    char date[32], zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);
    return fmt::format("{}.{:03}{} {}", date, ms, zone, text);
}

}  // namespace host::log
