// razu's log: one line per event, each with its time, on standard error
// (where journald keeps it under systemd) or appended to a file.
#pragma once

#include <chrono>
#include <string>

namespace host::log {

enum class Level {
    quiet,    // failures and errors only
    normal,   // every start, status change, end and host message
    verbose,  // also progress every few seconds and where the plug-ins came from
};

// Sets how much is written and where: standard error, or the file when one
// is named (opened for appending; throws UsageError if it cannot be).
void configure(Level level, const std::string& file = {});
Level level();

// Keeps the log off standard error while the console is drawn on the same
// terminal (a log file still gets every line).
void hold_stderr(bool hold);

void failure(const std::string& text);  // written at every level
void event(const std::string& text);    // normal and verbose
void detail(const std::string& text);   // verbose only
// An error that ends razu: on standard error even when the log goes to a
// file, and in the file too.
void fatal(const std::string& text);

// "2026-12-24T15:45:08.123+0000 text": local time with its offset.
std::string stamped(std::chrono::system_clock::time_point when, const std::string& text);

}  // namespace host::log
