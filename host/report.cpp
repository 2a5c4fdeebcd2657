#include "host/report.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fmt/format.h>
#include <map>
#include <sys/ioctl.h>
#include <unistd.h>

#include "host/log.h"
#include "platform/console.h"
#include "platform/screen.h"
#include "status/status.h"

namespace host {

bool ended_by_stop(const ChannelState& s) { return s.interrupted && !s.channel->running() && !s.channel->completed(); }
namespace {

// Code page 437 as shown on a PC screen: control bytes are glyphs too
// (the end-of-transfer cell holds two code 9 characters, a circle), so
// nothing the plug-ins write can move the cursor of the user's terminal.
std::string utf8_glyphs(const std::string& cp437) {
    // Indexed by the byte itself, so the order is that of the codes 0 to 31; code 0 is drawn as a
    // blank.
    static const char* const low[32] = {" ", "☺", "☻", "♥", "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀", "♪", "♫", "☼",
                                        "►", "◄", "↕", "‼", "¶", "§", "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼"};
    std::string out;
    for (const char ch : cp437) {
        // Plain char may be signed: without the cast, 0x82 would be negative, pass the test below
        // and index before the table.
        const auto b = static_cast<uint8_t>(ch);
        if (b < 0x20) out += low[b];
        else if (b == 0x7F) out += "⌂";
        else out += platform::console::cp437_to_utf8(std::string(1, ch));
    }
    return out;
}

const char* result_word(const ChannelState& s) {
    return s.channel->completed() ? "completed" : ended_by_stop(s) ? "interrupted" : "failed";
}

// Cuts or pads UTF-8 text to a number of characters (not bytes).
std::string fit(const std::string& text, size_t width) {
    std::string out;
    size_t chars = 0;
    // chars grows by one for each character while i moves by its length in bytes, so the width
    // counts what is seen.
    for (size_t i = 0; i < text.size() && chars < width; ++chars) {
        size_t len = 1;
        // The first byte of a UTF-8 character tells its length: 0xC3, which begins "é", gives 2,
        // and 0xE2, which begins "►", gives 3.
        const auto b = static_cast<uint8_t>(text[i]);
        if (b >= 0xF0) len = 4;
        else if (b >= 0xE0) len = 3;
        else if (b >= 0xC0) len = 2;
        // substr stops at the end of the text, so a sequence cut short there is copied as far as
        // it goes and the loop ends.
        out += text.substr(i, len);
        i += len;
    }
    // The loop never lets chars pass width, so the difference cannot wrap around.
    return out + std::string(width - chars, ' ');
}

std::string duration(double seconds) {
    // Rounds before splitting into minutes, so 59.6 seconds become 60 and show as 1:00, not 0:60.
    const auto s = static_cast<long>(seconds + 0.5);
    return fmt::format("{}:{:02}", s / 60, s % 60);
}

std::string size_text(double bytes) {
    if (bytes >= 1e6) return fmt::format("{:.1f} MB", bytes / 1e6);
    if (bytes >= 100e3) return fmt::format("{:.0f} kB", bytes / 1e3);
    if (bytes >= 10e3) return fmt::format("{:.1f} kB", bytes / 1e3);
    return fmt::format("{} B", static_cast<uint64_t>(bytes));
}

std::string rate_text(double rate) { return rate < 0 ? "-" : size_text(rate) + "/s"; }

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Seconds of a command's transfer: from its first byte to its end (0
// when no byte moved).
double transfer_seconds(const ChannelState& s, Clock::time_point end) {
    return s.first_byte == Clock::time_point{} || end < s.first_byte ? 0 : seconds_between(s.first_byte, end);
}

// What a command's files came to: how many arrived, their bytes at the
// receiver, the file bytes this end moved for them, and the seconds from
// the first byte.
struct Totals {
    size_t files = 0;
    uint64_t bytes = 0, moved = 0;
    bool moved_known = true;  // false: a sender's resumed file, whose share it cannot tell
    double seconds = 0;
    double rate = -1;  // -1: unknown, or no time measurable
};

Totals totals_of(const ChannelState& s) {
    Totals t;
    for (const auto& f : s.files) {
        if (f.result != FileOutcome::Result::completed) {
            t.moved += f.moved.value_or(0);
            continue;
        }
        ++t.files;
        t.bytes += f.size;
        t.moved += f.moved.value_or(0);
        if (!f.moved) t.moved_known = false;
    }
    t.seconds = transfer_seconds(s, s.ended);
    if (t.seconds >= 0.001 && t.moved_known) t.rate = static_cast<double>(t.moved) / t.seconds;
    return t;
}

// Paces the status texts of each channel: a text of another kind than the
// last one shown (not a progress record, or the record of another file)
// is shown at once; a progress record that only moved its percent at most
// once per pace, the latest one held meanwhile.
class StatusPace {
public:
    static constexpr auto pace = std::chrono::milliseconds(500);

    // True when the channel's new text is to be shown now.
    bool take(const ChannelState& s, Clock::time_point now) {
        Seen& seen = seen_[s.channel->number()];
        const std::string kind = kind_of(s.channel->text());
        if (kind == seen.kind && now - seen.at < pace) {
            seen.held = true;
            return false;
        }
        seen = Seen{kind, now, false};
        return true;
    }
    // The channels whose held record is due now, marked as shown.
    std::vector<const ChannelState*> due(const std::vector<ChannelState>& all, Clock::time_point now) {
        std::vector<const ChannelState*> out;
        for (const auto& s : all) {
            const auto it = seen_.find(s.channel->number());
            if (it == seen_.end() || !it->second.held || now - it->second.at < pace) continue;
            it->second.held = false;
            if (!s.channel->running() || kind_of(s.channel->text()) != it->second.kind) continue;
            it->second.at = now;
            out.push_back(&s);
        }
        return out;
    }
    Clock::time_point next() const {
        Clock::time_point next = Clock::time_point::max();
        for (const auto& [channel, seen] : seen_)
            if (seen.held) next = std::min(next, seen.at + pace);
        return next;
    }

private:
    struct Seen {
        std::string kind;
        Clock::time_point at{};
        bool held = false;
    };
    static std::string kind_of(const std::string& text) {
        const status::Event e = status::read_status(text);
        if (e.kind != status::Kind::progress) return "text " + text;
        return "record " + e.name;
    }
    std::map<int, Seen> seen_;
};

// The log's view of the channels: one line per event, "[channel] text".
class PlainReporter : public Reporter {
public:
    void note(const std::string& t) override {
        if (!t.empty()) log::event("razu: " + t);
    }
    void started(const ChannelState& s) override {
        const Channel& c = *s.channel;
        log::event(tagged(c, fmt::format("{} {} {} on {}", variant_name(c.job().variant), mode_name(c.job().mode),
                                         s.label.empty() ? "-" : s.label, c.line().describe())));
    }
    void status(const ChannelState& s) override {
        if (pace_.take(s, Clock::now())) log_status(s);
    }
    void ended(const ChannelState& s) override {
        const Channel& c = *s.channel;
        std::string text = fmt::format("end: {}: \"{}\"", result_word(s), utf8_glyphs(c.text()));
        // A failure names what failed, where, and the system's word on it;
        // a stopped transfer how far it got.
        if (!c.completed()) {
            text += fmt::format(" ({} {} {} on {})", variant_name(c.job().variant), mode_name(c.job().mode),
                                s.label.empty() ? "-" : s.label, s.address);
            if (s.left_out > 0) text += fmt::format("; {} file(s) left out of the batch", s.left_out);
            if (const std::string why = failure_reason(s); !why.empty()) text += "; " + why;
            if (ended_by_stop(s) && c.file_bytes() > 0) {
                const auto f = progress_of(s, s.ended);
                text += "; stopped at " + (f.percent < 0 ? "" : fmt::format("{}%, ", f.percent)) +
                        size_text(static_cast<double>(f.bytes));
            }
        }
        if (c.completed()) log::event(tagged(c, text));
        else log::failure(tagged(c, text));
    }
    void file_ended(const ChannelState& s, const FileOutcome& f) override {
        if (f.result == FileOutcome::Result::completed) {
            const bool receiving = s.channel->job().mode == JobMode::receive;
            if (!f.path.empty())
                log::event(tagged(*s.channel, fmt::format("file {} {} {}", f.name, receiving ? "received as" : "sent from", f.path)));
            return;
        }
        log::failure(tagged(*s.channel, fmt::format("file {}: {}", f.name, f.reason)));
    }
    void summary(const ChannelState& s) override {
        if (s.files.empty()) return;
        const bool failed = std::any_of(s.files.begin(), s.files.end(), [](const FileOutcome& f) {
            return f.result != FileOutcome::Result::completed;
        });
        for (const auto& line : summary_lines(s)) {
            if (failed) log::failure(tagged(*s.channel, line));
            else log::event(tagged(*s.channel, line));
        }
    }
    // Held progress records when due; with --verbose, each running
    // channel's figures every ten seconds.
    void tick(const std::vector<ChannelState>& all, Clock::time_point now) override {
        for (const ChannelState* s : pace_.due(all, now)) log_status(*s);
        if (log::level() != log::Level::verbose || now - last_ < std::chrono::seconds(10)) return;
        last_ = now;
        for (const auto& s : all) {
            if (!s.channel->running()) continue;
            const auto f = progress_of(s, now);
            log::detail(tagged(*s.channel, fmt::format("progress: {}, {}, {}", size_text(static_cast<double>(f.bytes)),
                                                       f.percent < 0 ? "?%" : fmt::format("{}%", f.percent),
                                                       rate_text(f.rate))));
        }
    }
    Clock::time_point next_tick() const override {
        const Clock::time_point held = pace_.next();
        if (log::level() != log::Level::verbose) return held;
        return std::min(held, last_ + std::chrono::seconds(10));
    }

private:
    static std::string tagged(const Channel& c, const std::string& text) {
        return fmt::format("[{}] {}", c.number(), text);
    }
    static void log_status(const ChannelState& s) { log::event(tagged(*s.channel, utf8_glyphs(s.channel->text()))); }
    StatusPace pace_;
    Clock::time_point last_ = Clock::now();
};

// Every event to two reporters: what stdout shows, and the log.
class PairReporter : public Reporter {
public:
    PairReporter(std::unique_ptr<Reporter> first, std::unique_ptr<Reporter> second)
        : first_(std::move(first)), second_(std::move(second)) {}
    void note(const std::string& t) override {
        first_->note(t);
        second_->note(t);
    }
    void started(const ChannelState& s) override {
        first_->started(s);
        second_->started(s);
    }
    void status(const ChannelState& s) override {
        first_->status(s);
        second_->status(s);
    }
    void ended(const ChannelState& s) override {
        first_->ended(s);
        second_->ended(s);
    }
    void file_ended(const ChannelState& s, const FileOutcome& f) override {
        first_->file_ended(s, f);
        second_->file_ended(s, f);
    }
    void summary(const ChannelState& s) override {
        first_->summary(s);
        second_->summary(s);
    }
    void tick(const std::vector<ChannelState>& all, Clock::time_point now) override {
        first_->tick(all, now);
        second_->tick(all, now);
    }
    Clock::time_point next_tick() const override { return std::min(first_->next_tick(), second_->next_tick()); }
    void finish(const std::vector<ChannelState>& all) override {
        first_->finish(all);
        second_->finish(all);
    }

private:
    std::unique_ptr<Reporter> first_, second_;
};

// A file's figures as JSON members: its size at the receiver, what this
// end moved for it (null when it cannot tell), how it went and, for a
// received file stored under another name, the name it was sent under;
// for a sent one the receiver stored under another name (version 5 says
// so), that name.
std::string file_members(const FileOutcome& f) {
    const std::string stored = f.stored_as.empty() ? "" : R"(,"stored_as":")" + json_escape(f.stored_as) + "\"";
    return fmt::format(R"("file":"{}","sent_as":"{}"{},"path":"{}","size":{},"moved":{},"how":"{}")", json_escape(f.name),
                       json_escape(f.sent_as.empty() ? f.name : f.sent_as), stored, json_escape(f.path), f.size,
                       f.moved ? std::to_string(*f.moved) : "null", json_escape(how_text(f)));
}

class JsonReporter : public Reporter {
public:
    explicit JsonReporter(std::function<void(const JsonEvent&)> sink) : sink_(std::move(sink)) {}
    void note(const std::string& t) override {
        if (t.empty()) return;
        emit("note", 0, fmt::format(R"("event":"note","text":"{}")", json_escape(t)));
    }
    void started(const ChannelState& s) override {
        const Channel& c = *s.channel;
        emit("start", c.number(), fmt::format(R"("event":"start","channel":{},"variant":"{}","mode":"{}","path":"{}","line":"{}","device":"{}")",
                         c.number(), variant_name(c.job().variant), mode_name(c.job().mode), json_escape(s.label),
                         json_escape(s.address), json_escape(c.line().describe())));
    }
    void status(const ChannelState& s) override {
        if (pace_.take(s, Clock::now())) emit_status(s);
    }
    void ended(const ChannelState& s) override {
        const Channel& c = *s.channel;
        if (c.completed() && s.final_file_reported) return;  // its file's end said it all
        const auto f = progress_of(s, s.ended);
        emit("end", c.number(), fmt::format(R"("event":"end","channel":{},"text":"{}","result":"{}","line":"{}","left_out":{},)"
                         R"("reason":"{}","bytes":{},"seconds":{:.3f})",
                         c.number(), json_escape(utf8_glyphs(c.text())), json_result(s), json_escape(s.address), s.left_out,
                         json_escape(failure_reason(s)), f.bytes, f.seconds));
    }
    void file_ended(const ChannelState& s, const FileOutcome& f) override {
        const bool done = f.result == FileOutcome::Result::completed;
        emit("end", s.channel->number(), fmt::format(R"("event":"end","channel":{},"text":"{}","result":"{}",{},"seconds":{:.3f})",
                         s.channel->number(), json_escape(done ? utf8_glyphs(s.channel->text()) : f.reason),
                         result_name(f.result), file_members(f), transfer_seconds(s, Clock::now())));
    }
    void summary(const ChannelState& s) override {
        if (s.files.empty()) return;
        std::string files;
        for (const auto& f : s.files) {
            if (!files.empty()) files += ",";
            files += fmt::format(R"({{"result":"{}",{}}})", result_name(f.result), file_members(f));
        }
        const Totals t = totals_of(s);
        emit("summary", s.channel->number(),
             fmt::format(R"("event":"summary","channel":{},"files":[{}],"completed":{},"bytes":{},"moved":{},"seconds":{:.6f},"rate":{})",
                         s.channel->number(), files, t.files, t.bytes, t.moved_known ? std::to_string(t.moved) : "null", t.seconds,
                         t.rate < 0 ? "null" : fmt::format("{:.0f}", t.rate)));
    }
    // Held status texts when due; each running channel's figures once a
    // second when they moved.
    void tick(const std::vector<ChannelState>& all, Clock::time_point now) override {
        for (const ChannelState* s : pace_.due(all, now)) emit_status(*s);
        if (now - last_ < std::chrono::seconds(1)) return;
        last_ = now;
        for (const auto& s : all) {
            if (!s.channel->running()) continue;
            const auto f = progress_of(s, now);
            auto& shown = progress_shown_[s.channel->number()];
            if (shown == std::make_pair(f.bytes, f.percent)) continue;
            shown = {f.bytes, f.percent};
            emit("progress", s.channel->number(), fmt::format(R"("event":"progress","channel":{},"bytes":{},"percent":{},"rate":{:.0f})",
                             s.channel->number(), f.bytes, f.percent, std::max(f.rate, 0.0)));
        }
    }
    Clock::time_point next_tick() const override { return std::min(pace_.next(), last_ + std::chrono::seconds(1)); }

private:
    void emit(const char* kind, int channel, const std::string& body) { sink_(JsonEvent{kind, channel, "{" + body + "}"}); }
    void emit_status(const ChannelState& s) {
        emit("status", s.channel->number(), fmt::format(R"("event":"status","channel":{},"text":"{}")", s.channel->number(),
                         json_escape(utf8_glyphs(s.channel->text()))));
    }
    static const char* json_result(const ChannelState& s) {
        if (s.channel->completed()) return "completed";
        return s.interrupted ? "interrupted" : "failed";
    }
    std::function<void(const JsonEvent&)> sink_;
    StatusPace pace_;
    std::map<int, std::pair<uint64_t, int>> progress_shown_;
    Clock::time_point last_{};
};

// The rows of the terminal on standard output (24 when it does not say).
int terminal_rows() {
    winsize w{};
    // Falls back to 24 when standard output is not a terminal, or reports fewer than 8 rows, as
    // some do with 0.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_row >= 8) return w.ws_row;
    return 24;
}

// The selected channel as the top line shows it, or 0.
int selected_channel() {
    // Read from the page itself, columns 64 and 65 of the top row: "07" gives 7. Anything but two
    // digits gives 0.
    const auto a = platform::screen::cell(0, 64).ch, b = platform::screen::cell(0, 65).ch;
    if (a < '0' || a > '9' || b < '0' || b > '9') return 0;
    return (a - '0') * 10 + (b - '0');
}

const char* const keys_line = "F7 abort selected  Esc abort all  \u2191\u2193\u2190\u2192 select channel  Ctrl-C stop";

// Text page 0 as the plug-ins wrote it, drawn compactly (its blank rows
// left out, the top line always kept), the keys, the channel lines and
// the last messages, fitted to the terminal's height (80x24 at least)
// and redrawn in place when something changed (at most 10 a second).
// When the channels do not all fit, the window follows the selected one.
class ConsoleReporter : public Reporter {
public:
    // Hides the cursor and clears the terminal; the destructor shows the cursor again, so the
    // reporter must be destroyed before razu ends.
    ConsoleReporter() { std::fputs("\x1b[?25l\x1b[2J", stdout); }
    ~ConsoleReporter() override { std::fputs("\x1b[?25h\n", stdout); }

    void note(const std::string& t) override {
        notes_.push_back(t);
        if (notes_.size() > 4) notes_.pop_front();
        dirty_ = true;
    }
    void started(const ChannelState&) override { dirty_ = true; }
    void status(const ChannelState&) override { dirty_ = true; }
    void ended(const ChannelState&) override { dirty_ = true; }
    void file_ended(const ChannelState&, const FileOutcome& f) override {
        if (f.result != FileOutcome::Result::completed) note(f.name + ": " + f.reason);
    }
    // Among the notes while the console runs, and under it once it ends.
    void summary(const ChannelState& s) override {
        if (s.files.empty()) return;
        for (const auto& line : summary_lines(s)) {
            const std::string tagged = fmt::format("[{}] {}", s.channel->number(), line);
            note(tagged);
            closing_.push_back(tagged);
        }
    }
    void tick(const std::vector<ChannelState>& all, Clock::time_point now) override {
        if (now - last_ < std::chrono::milliseconds(100)) return;
        if (!dirty_ && platform::screen::change_count() == screen_seen_ && now - last_ < std::chrono::seconds(1))
            return;
        draw(all, now);
    }
    // Redrawn at most ten times a second when something changed, once a
    // second otherwise (the rates and times move).
    Clock::time_point next_tick() const override {
        const bool changed = dirty_ || platform::screen::change_count() != screen_seen_;
        return last_ + (changed ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000));
    }
    // The last picture without the summaries among its notes: they follow it whole.
    void finish(const std::vector<ChannelState>& all) override {
        std::erase_if(notes_, [&](const std::string& n) { return std::find(closing_.begin(), closing_.end(), n) != closing_.end(); });
        draw(all, Clock::now());
        for (const auto& line : closing_) std::printf("%s\r\n", line.c_str());
        closing_.clear();
        std::fflush(stdout);
    }

private:
    void draw(const std::vector<ChannelState>& all, Clock::time_point now) {
        last_ = now;
        dirty_ = false;
        // Taken before the cells are read: a write that comes during the copy leaves a different
        // count, and the page is drawn again.
        screen_seen_ = platform::screen::change_count();
        std::vector<std::string> page;
        for (int r = 0; r < platform::screen::rows; ++r) {
            std::string row;
            for (int c = 0; c < platform::screen::cols; ++c) row += static_cast<char>(platform::screen::cell(r, c).ch);
            page.push_back(utf8_glyphs(row));
        }
        std::vector<std::string> channels;
        // Stays at the first channel when no number matches the one on the top line.
        size_t selected = 0;
        for (size_t i = 0; i < all.size(); ++i) {
            channels.push_back(channel_line(all[i], now));
            if (all[i].channel->number() == selected_channel()) selected = i;
        }
        // One row is held back because every line ends in a line feed; on the last row that would
        // scroll the terminal.
        const std::vector<std::string> lines =
            console_layout(page, channels, selected, {notes_.begin(), notes_.end()}, terminal_rows() - 1);
        // Moves to the top left and writes over the old picture instead of clearing it first,
        // which would flicker. Each line erases its own remainder.
        std::string out = "\x1b[H";
        for (const auto& l : lines) out += fit(l, platform::screen::cols) + "\x1b[K\r\n";
        // Erases the rows left below by an earlier, taller picture.
        out += "\x1b[J";
        std::fputs(out.c_str(), stdout);
        std::fflush(stdout);
    }

    std::deque<std::string> notes_;
    std::vector<std::string> closing_;  // the commands' summaries, shown under the console at its end
    bool dirty_ = true;
    uint64_t screen_seen_ = 0;
    Clock::time_point last_{};
};

}  // namespace

// Shares out budget lines in order of need: the page gets at most half, then come the keys, then
// the channels, and the messages take what remains. With a budget of 23 and a full page, 11 page
// lines and the keys leave 11 lines for channels.
std::vector<std::string> console_layout(const std::vector<std::string>& page, const std::vector<std::string>& channels,
                                        size_t selected, const std::vector<std::string>& notes, int budget) {
    std::vector<std::string> lines;
    const size_t page_room = static_cast<size_t>(std::max(1, budget / 2));
    for (size_t r = 0; r < page.size() && lines.size() < page_room; ++r)
        if (r == 0 || page[r].find_first_not_of(' ') != std::string::npos) lines.push_back(page[r]);
    lines.push_back(keys_line);
    // At least one channel line is kept, however small the budget; the signed sum avoids a wrap
    // below zero.
    const size_t room = static_cast<size_t>(std::max<int>(1, budget - static_cast<int>(lines.size())));
    size_t first = 0;
    // Puts the selected channel near the middle of the window and holds the window inside the
    // list. With 32 channels, room for 11 and index 20 selected, first is min(20 - 5, 32 - 11) =
    // 15, so 15 to 25 are shown; index 31 gives 21, the last full window.
    if (channels.size() > room) first = std::min(selected >= room / 2 ? selected - room / 2 : 0, channels.size() - room);
    for (size_t i = first; i < channels.size() && i < first + room; ++i) lines.push_back(channels[i]);
    const size_t left = static_cast<size_t>(std::max<int>(0, budget - static_cast<int>(lines.size())));
    // Starts far enough in to keep the newest: with 4 notes and 3 lines left it begins at 1, and
    // with no line left it shows none.
    for (size_t i = notes.size() > left ? notes.size() - left : 0; i < notes.size(); ++i) lines.push_back(notes[i]);
    return lines;
}

namespace {

// How far a transfer that did not end got: the plug-in's last figure, else
// (a sender of a known size) the bytes it read; -1 when neither says.
int percent_reached(const ChannelState& s) {
    const Channel& c = *s.channel;
    if (c.last_percent() >= 0) return c.last_percent();
    if (c.job().mode == JobMode::receive || s.total_size == 0) return -1;
    return static_cast<int>(std::min<uint64_t>(99, c.file_bytes() * 100 / s.total_size));
}

}  // namespace

std::string failure_reason(const ChannelState& s) {
    const std::string host = end_reason_text(s.host_end);
    if (host.empty() || s.reason.empty()) return host + s.reason;
    return host + "; " + s.reason;
}

ProgressFigures progress_of(const ChannelState& s, Clock::time_point now) {
    const Channel& c = *s.channel;
    ProgressFigures f;
    f.bytes = c.file_bytes();
    const Clock::time_point end = c.running() ? now : s.ended;
    const double secs = transfer_seconds(s, end);
    f.seconds = secs;
    if (secs >= 0.001) f.rate = static_cast<double>(f.bytes) / secs;
    if (!c.running()) {
        f.percent = c.completed() ? 100 : ended_by_stop(s) ? percent_reached(s) : -1;
        return f;
    }
    // The plug-in's own figure, of what the receiver confirmed: the bytes a
    // sender has read run ahead of it by as much as its window.
    f.percent = status::read_status(c.text()).percent;
    if (f.percent > 0 && secs > 0) f.seconds_left = secs * (100 - f.percent) / f.percent;
    return f;
}

std::string channel_line(const ChannelState& s, Clock::time_point now) {
    const Channel& c = *s.channel;
    const auto f = progress_of(s, now);
    constexpr int width = 10;
    const int filled = f.percent < 0 ? 0 : f.percent * width / 100;
    std::string bar = "[";
    for (int i = 0; i < width; ++i) bar += i < filled ? "#" : ".";
    bar += "]";
    const std::string unknown = ended_by_stop(s) ? "    " : "  ?%";
    // A progress record shows its percent itself.
    const std::string pct = status::read_status(c.text()).kind == status::Kind::progress ? "    "
                            : f.percent < 0                                              ? unknown
                                                                                         : fmt::format("{:3}%", f.percent);
    const std::string tail = c.running()        ? (f.seconds_left < 0 ? "-:--" : duration(f.seconds_left))
                             : c.completed()    ? "done"
                             : c.waiting()      ? "waiting"
                             : ended_by_stop(s) ? "stopped"
                                                : "FAILED";
    const std::string what = std::string(variant_name(c.job().variant)) + " " + mode_name(c.job().mode);
    return fmt::format("{:2} {:<13} {} {} {} {:>7} {:>9} {}", c.number(), what, fit(utf8_glyphs(c.text()), 19), bar,
                       pct, size_text(static_cast<double>(f.bytes)), rate_text(f.rate), tail);
}

std::string amount_text(uint64_t bytes, double seconds) {
    const std::string amount = size_text(static_cast<double>(bytes));
    if (seconds < 0.001) return amount + " in <1 ms";
    return fmt::format("{} in {:.{}f} s, {}", amount, seconds, seconds < 10 ? 3 : 1,
                       rate_text(static_cast<double>(bytes) / seconds));
}

std::vector<std::string> summary_lines(const ChannelState& s) {
    const bool receiving = s.channel->job().mode == JobMode::receive;
    std::vector<std::string> lines;
    for (const auto& f : s.files) {
        const bool done = f.result == FileOutcome::Result::completed;
        std::string line = "summary: " + (f.sent_as.empty() ? f.name : f.sent_as) + ": ";
        if (done || f.size > 0) line += size_text(static_cast<double>(f.size)) + ", ";
        const char* where = !receiving ? "from " : done ? "stored as " : "incomplete copy ";
        line += where + (f.path.empty() ? f.name : f.path);
        if (!f.sent_as.empty()) line += " (under another name, " + f.name + ")";
        if (!f.stored_as.empty()) line += " (stored by the receiver as " + f.stored_as + ")";
        line += ", " + how_text(f);
        if (!done) line += ": " + f.reason;
        lines.push_back(line);
    }
    const Totals t = totals_of(s);
    std::string total = fmt::format("summary: {} of {} file{} {}, ", t.files, s.files.size(), s.files.size() == 1 ? "" : "s",
                                    receiving ? "received" : "sent");
    if (!t.moved_known) {
        total += size_text(static_cast<double>(t.bytes)) + " at the receiver in " +
                 (t.seconds < 0.001 ? std::string("<1 ms") : fmt::format("{:.3f} s", t.seconds)) +
                 " (resumed: the receiver's summary tells the bytes moved)";
    } else {
        if (t.moved != t.bytes && t.files > 0) total += size_text(static_cast<double>(t.bytes)) + " at the receiver; moved ";
        total += amount_text(t.moved, t.seconds);
    }
    lines.push_back(total);
    return lines;
}

// Gives code outside this unit the same glyphs that the reporters use.
std::string screen_text(const std::string& cp437) { return utf8_glyphs(cp437); }

// Makes text fit between JSON quotes. Bytes from 0x80 up are copied as they are, so the input must
// already be UTF-8.
std::string json_escape(const std::string& s) {
    std::string out;
    // Unsigned, so that the bytes of a UTF-8 sequence do not count as below 0x20 in the default
    // case.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) out += fmt::format("\\u{:04x}", c);
            else out += static_cast<char>(c);
        }
    }
    return out;
}

void print_json_run_end(const std::string& result, const std::string& reason, int status) {
    std::printf("%s\n", fmt::format(R"({{"event":"end","channel":0,"result":"{}","reason":"{}","exit":{}}})", result,
                                    json_escape(reason), status).c_str());
    std::fflush(stdout);
}

std::unique_ptr<Reporter> make_plain_reporter() { return std::make_unique<PlainReporter>(); }
std::unique_ptr<Reporter> make_json_reporter() {
    return make_json_reporter([](const JsonEvent& e) {
        std::printf("%s\n", e.json.c_str());
        // Flushed after each object, so a program reading through a pipe gets the event when it
        // happens.
        std::fflush(stdout);
    });
}
// The sink is called from inside the reporter's own methods, once for each event and on the same
// thread.
std::unique_ptr<Reporter> make_json_reporter(std::function<void(const JsonEvent&)> sink) {
    return std::make_unique<JsonReporter>(std::move(sink));
}
std::unique_ptr<Reporter> make_console_reporter() { return std::make_unique<ConsoleReporter>(); }
std::unique_ptr<Reporter> make_pair_reporter(std::unique_ptr<Reporter> first, std::unique_ptr<Reporter> second) {
    return std::make_unique<PairReporter>(std::move(first), std::move(second));
}

}  // namespace host
