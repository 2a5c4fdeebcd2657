#include "host/web_console.h"

#include <algorithm>
#include <arpa/inet.h>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "host/console_token.h"
#include "host/plugin.h"
#include "platform/screen.h"

namespace host {
namespace fs = std::filesystem;

namespace {

// The page gets at most this many updates a second; events in between are
// gathered (and a channel's status and progress coalesced) into one.
constexpr auto flush_interval = std::chrono::milliseconds(200);
// Bounds pending_ between two refreshes; past it, queue() drops from the front.
constexpr size_t max_pending = 256;
constexpr size_t max_notes = 8;
// Every file of the web root is read whole into the reply; 32 clients
// that do not read hold at most this each.
constexpr uintmax_t max_file_bytes = 16u << 20;

// Falls back to the current directory when the link to the running binary cannot be read.
fs::path binary_directory() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path(".") : self.parent_path();
}

// Judges one path segment, without slashes. Refusing a leading dot rules out ".", ".." and hidden
// names at once; the character list leaves out "%", "\" and every non-ASCII byte, so an escaped
// name is refused rather than decoded here.
bool servable_name(const std::string& segment) {
    if (segment.empty() || segment[0] == '.' || segment.size() > 128) return false;
    return std::all_of(segment.begin(), segment.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
               ch == '_' || ch == '-';
    });
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F can be.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The host name of a Host header, without its port.
std::string host_name_of(const std::string& header) {
    // An IPv6 address stands in brackets and has colons of its own, so it is cut at "]":
    // "[::1]:8080" gives "::1".
    if (!header.empty() && header[0] == '[') return header.substr(1, header.find(']') - 1);
    // "localhost:8080" gives "localhost"; without a colon find() returns npos and the whole header
    // is kept.
    return header.substr(0, header.find(':'));
}

bool is_ip_literal(const std::string& name) {
    // Sixteen bytes hold the larger result, an IPv6 address; the content is not used, just whether
    // parsing succeeded.
    unsigned char buf[16];
    return ::inet_pton(AF_INET, name.c_str(), buf) == 1 || ::inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// The value of name in a query or a Cookie header ("" when absent):
// pairs NAME=VALUE separated by separator.
std::string value_in(const std::string& pairs, const std::string& name, char separator) {
    std::stringstream in(pairs);
    for (std::string pair; std::getline(in, pair, separator);) {
        const size_t start = pair.find_first_not_of(' ');
        if (start == std::string::npos) continue;
        if (pair.compare(start, name.size() + 1, name + "=") == 0) return pair.substr(start + name.size() + 1);
    }
    return {};
}

// The query without its token pair.
std::string query_without_token(const std::string& query) {
    std::string kept;
    std::stringstream in(query);
    for (std::string pair; std::getline(in, pair, '&');)
        if (pair.rfind("token=", 0) != 0 && !pair.empty()) kept += (kept.empty() ? "" : "&") + pair;
    return kept;
}

// What a browser without the token is shown: a form to give it once.
const char* const token_form =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>razu: token needed</title></head>\n"
    "<body><h1>This razu console asks for its token</h1>\n"
    "<p>On the server, <code>razu console-token</code> prints it (with the same <code>--state-dir</code> as "
    "<code>razu serve</code>). The browser keeps it for 30 days.</p>\n"
    "<form method=\"get\" action=\"/\"><input type=\"password\" name=\"token\" autocomplete=\"off\" "
    "aria-label=\"token\" size=\"64\"> <button>Open the console</button></form></body></html>\n";

HttpReply text_reply(int status, const std::string& text) {
    HttpReply r;
    r.status = status;
    r.body = text + "\n";
    return r;
}

std::string json_text_or_null(const std::string& text, bool present) {
    return present ? "\"" + json_escape(text) + "\"" : "null";
}

// The selected channel as the top line of text page 0 shows it, or 0.
int selected_channel() {
    // Columns 64 and 65 hold the number as two digits: '0' and '7' give 7. Anything else there,
    // such as a screen not yet drawn, gives 0.
    const auto a = platform::screen::cell(0, 64).ch, b = platform::screen::cell(0, 65).ch;
    if (a < '0' || a > '9' || b < '0' || b > '9') return 0;
    return (a - '0') * 10 + (b - '0');
}

const char* state_of(const ChannelState& s) {
    const Channel& c = *s.channel;
    if (c.running()) return "running";
    if (c.waiting()) return "waiting";
    if (ended_by_stop(s)) return "stopped";
    return c.completed() ? "completed" : "failed";
}

std::string row_json(const ChannelState& s, Clock::time_point now) {
    const Channel& c = *s.channel;
    const auto f = progress_of(s, now);
    return fmt::format(R"({{"channel":{},"variant":"{}","mode":"{}","line":"{}","path":"{}","text":"{}","state":"{}",)"
                       R"("bytes":{},"percent":{},"rate":{:.0f},"seconds_left":{:.0f},"display":"{}"}})",
                       c.number(), variant_name(c.job().variant), mode_name(c.job().mode), json_escape(s.address),
                       json_escape(s.label), json_escape(screen_text(c.text())), state_of(s), f.bytes, f.percent,
                       std::max(f.rate, 0.0), f.seconds_left, json_escape(channel_line(s, now)));
}

// The blank line ends the message for the browser. The data must hold no line break, since that
// would end its "data:" field early.
std::string stream_message(const char* event, const std::string& data) {
    return std::string("event: ") + event + "\ndata: " + data + "\n\n";
}

}  // namespace

bool is_loopback_host(const std::string& host) {
    const std::string h = lower(host);
    return h == "localhost" || h == "::1" || h.rfind("127.", 0) == 0;
}

std::vector<std::string> default_web_roots() {
    const fs::path bin = binary_directory();
    std::error_code ec;
    // Without web/ beside the binary the install layout is assumed, unchecked: /usr/bin gives
    // /usr/share/razu/web once the ".." is folded away.
    if (!fs::is_directory(bin / "web", ec)) return {(bin / ".." / "share" / "razu" / "web").lexically_normal().string()};
    std::vector<std::string> roots{(bin / "web").string()};
    if (fs::is_directory(RAZU_WASM_WEB_DIR, ec)) roots.emplace_back(RAZU_WASM_WEB_DIR);
    return roots;
}

// Works in two stages: the names are checked as text, then the resolved file is checked against
// the resolved root. Each failure gives the same empty string, so callers cannot tell a refused
// name from a missing file.
std::string web_file(const std::string& root, const std::string& path) {
    if (path.empty() || path[0] != '/') return {};
    fs::path relative;
    std::stringstream segments(path.substr(1));
    // "/js/app.js" yields "js" and "app.js"; a doubled slash yields an empty segment, which
    // servable_name() refuses.
    for (std::string segment; std::getline(segments, segment, '/');) {
        if (!servable_name(segment)) return {};
        relative /= segment;
    }
    // The path "/" has no segments; static_file() maps it to a page before it gets here.
    if (relative.empty()) return {};
    std::error_code ec;
    // The root is resolved too: were it reached through a link, its unresolved path would not be a
    // prefix of the resolved file.
    const fs::path base = fs::canonical(root, ec);
    if (ec) return {};
    // canonical() also fails when the file does not exist, so a missing file ends here.
    const fs::path file = fs::canonical(base / relative, ec);
    if (ec || !fs::is_regular_file(file, ec)) return {};
    // A link inside the root that leads out of it serves nothing.
    const auto [b, f] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
    if (b != base.end()) return {};
    return file.string();
}

std::string content_type_of(const std::string& file) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html; charset=utf-8"},  {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},          {".wasm", "application/wasm"},
        {".png", "image/png"},                  {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},               {".txt", "text/plain; charset=utf-8"},
        {".map", "application/json"},
    };
    // Lower-cased so that "LOGO.PNG" finds the ".png" entry.
    const std::string ext = lower(fs::path(file).extension().string());
    for (const auto& [e, type] : types)
        if (ext == e) return type;
    return "application/octet-stream";
}

WebConsole::WebConsole(const HttpAddress& address, std::vector<lines::AllowRule> allow,
                       std::vector<std::string> web_roots, std::vector<WebChannel> channels, std::string token)
    : web_roots_(std::move(web_roots)), channels_(std::move(channels)), bound_host_(lower(address.host)),
      allow_rules_(!allow.empty()), token_(std::move(token)),
      json_(make_json_reporter([this](const JsonEvent& e) { queue(e); })),
      server_(
          address, std::move(allow), [this](const HttpRequest& r) { return handle(r); },
          [this] { return snapshot(); }, [this](const std::string& text) { say(text); }) {}

std::string WebConsole::exposure() const {
    const std::string& h = server_.host();
    if (is_loopback_host(h)) return "only programs on this machine may open it";
    const std::string who = allow_rules_ ? "callers from the --allow addresses" : "any host that reaches " + h;
    if (!token_.empty()) return who + " may open it with the console's token";
    return who + " may watch the channels and press F7 and Escape" + (allow_rules_ ? "" : " (limit with --allow)");
}

bool WebConsole::has_transfer_engine() const {
    return !file_for("/razu-transfer.js").empty() && !file_for("/razu-transfer.wasm").empty();
}

std::string WebConsole::roots_text() const { return fmt::format("{}", fmt::join(web_roots_, " then ")); }

std::string WebConsole::file_for(const std::string& path) const {
    std::string file;
    for (auto root = web_roots_.begin(); file.empty() && root != web_roots_.end(); ++root) file = web_file(*root, path);
    return file;
}

std::string WebConsole::url() const {
    const std::string& h = server_.host();
    // The wildcard addresses mean every interface and are no destination for a browser, so the
    // loopback address stands in for them.
    const std::string host = h == "0.0.0.0" || h == "::" ? "127.0.0.1" : h;
    return "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(server_.port()) + "/";
}

void WebConsole::say(const std::string& utf8) {
    if (whole_) whole_->note(utf8);
    else note(utf8);
}

void WebConsole::note(const std::string& utf8) {
    if (utf8.empty()) return;
    notes_.push_back(utf8);
    if (notes_.size() > max_notes) notes_.pop_front();
    json_->note(utf8);
}
void WebConsole::started(const ChannelState& s) { json_->started(s); }
void WebConsole::status(const ChannelState& s) { json_->status(s); }
void WebConsole::ended(const ChannelState& s) { json_->ended(s); }
void WebConsole::file_ended(const ChannelState& s, const FileOutcome& f) { json_->file_ended(s, f); }
void WebConsole::summary(const ChannelState& s) { json_->summary(s); }

void WebConsole::queue(const JsonEvent& e) {
    // The rows show the figures; a channel's last event is what happened to it.
    if (e.channel > 0 && e.kind != "progress") last_event_[e.channel] = e.json;
    // The newer event takes the place of the waiting one and keeps its position in the queue.
    // Kinds other than these two are never merged, as each tells of something separate.
    if (e.kind == "status" || e.kind == "progress") {
        const auto same = std::find_if(pending_.begin(), pending_.end(),
                                       [&](const JsonEvent& p) { return p.kind == e.kind && p.channel == e.channel; });
        if (same != pending_.end()) {
            same->json = e.json;
            return;
        }
    }
    if (pending_.size() >= max_pending) {
        // The page resynchronises from the next update's rows; the
        // oldest events are the ones it can best do without.
        pending_.erase(pending_.begin());
        // Makes the next update carry "dropped":true; refresh() then clears it.
        pending_dropped_ = true;
    }
    pending_.push_back(e);
}

void WebConsole::tick(const std::vector<ChannelState>& all, Clock::time_point now) {
    // Comes before the interval test, so events json_ queues in this call can leave with the
    // refresh below.
    json_->tick(all, now);
    if (now - last_flush_ < flush_interval) return;
    refresh(all, now);
}

Clock::time_point WebConsole::next_tick() const {
    // An idle page with nobody watching does not wake the host.
    if (server_.clients() == 0) return Clock::time_point::max();
    // Wakes for whichever comes first, the JSON reporter's own tick or the next permitted flush.
    return std::min(json_->next_tick(), last_flush_ + flush_interval);
}

void WebConsole::finish(const std::vector<ChannelState>& all) {
    json_->finish(all);
    // Skips the interval test of tick(), or events queued since the last flush would stay unsent
    // at the end of the run.
    refresh(all, Clock::now());
}

// Sends the page what changed since its last update: rows, the screen,
// the events gathered meanwhile.
void WebConsole::refresh(const std::vector<ChannelState>& all, Clock::time_point now) {
    // Set before the early return below, so a refresh that finds nothing to send also starts a new
    // interval.
    last_flush_ = now;
    std::string rows;
    for (const auto& s : all) {
        std::string row = row_json(s, now);
        const int n = s.channel->number();
        // On a channel's first refresh the map creates an empty string, which differs from any
        // row, so that row is sent.
        if (rows_sent_[n] != row) rows += (rows.empty() ? "" : ",") + row;
        // rows_ feeds snapshot(), while rows_sent_ is what the next refresh compares with.
        rows_[n] = row;
        rows_sent_[n] = std::move(row);
    }
    const uint64_t screen_now = platform::screen::change_count();
    // screen_seen_ starts at UINT64_MAX, so the first refresh normally counts the screen as
    // changed and sends it.
    const bool screen_changed = screen_now != screen_seen_;
    screen_seen_ = screen_now;
    if (rows.empty() && !screen_changed && pending_.empty()) return;
    std::string events;
    for (const auto& e : pending_) events += (events.empty() ? "" : ",") + e.json;
    pending_.clear();
    // The object is left open here for the optional members; its closing brace is added in the
    // publish() call.
    std::string data = "{\"event\":\"update\",\"channels\":[" + rows + "],\"events\":[" + events + "]";
    if (screen_changed) data += ",\"screen\":" + screen_json();
    if (pending_dropped_) data += ",\"dropped\":true";
    pending_dropped_ = false;
    server_.publish(stream_message("update", data + "}"));
}

// Each row is gathered as raw screen bytes and converted by screen_text() before escaping, the
// order the JSON text needs.
std::string WebConsole::screen_json() const {
    std::string rows;
    for (int r = 0; r < platform::screen::rows; ++r) {
        std::string row;
        for (int c = 0; c < platform::screen::cols; ++c) row += static_cast<char>(platform::screen::cell(r, c).ch);
        rows += (r == 0 ? "\"" : ",\"") + json_escape(screen_text(row)) + "\"";
    }
    return fmt::format(R"({{"rows":[{}],"selected":{}}})", rows, selected_channel());
}

// Rows and events are stored as finished JSON and just joined; notes are stored as plain text and
// must be escaped here. Before the first refresh() the channel list is empty.
std::string WebConsole::snapshot() const {
    std::string rows, last, notes;
    for (const auto& [n, row] : rows_) rows += (rows.empty() ? "" : ",") + row;
    // JSON object keys must be strings, so the channel number is quoted: channel 3 becomes
    // "3":{...}.
    for (const auto& [n, e] : last_event_) last += fmt::format("{}\"{}\":{}", last.empty() ? "" : ",", n, e);
    for (const auto& t : notes_) notes += (notes.empty() ? "\"" : ",\"") + json_escape(t) + "\"";
    return stream_message("snapshot", "{\"event\":\"snapshot\",\"channels\":[" + rows + "],\"last\":{" + last +
                                          "},\"notes\":[" + notes + "],\"screen\":" + screen_json() + "}");
}

std::vector<Key> WebConsole::take_keys() {
    std::vector<Key> k;
    // Swapping with an empty vector hands the keys over and clears keys_ in one step, so a press
    // is delivered once.
    k.swap(keys_);
    return k;
}

// Requests must name this server: a page of another site that has its
// name resolve to this machine (DNS rebinding) is refused.
bool WebConsole::host_allowed(const std::string& header) const {
    const std::string name = lower(host_name_of(header));
    if (name.empty()) return false;
    // A numeric address is accepted whatever it is, because rebinding relies on a name that
    // resolves here. bound_host_ was lower-cased in the constructor, to match name.
    if (name == "localhost" || name == bound_host_ || is_ip_literal(name)) return true;
    char here[256] = {};
    // One byte is held back from gethostname() so that the zeroed buffer stays terminated even if
    // the name fills it.
    return ::gethostname(here, sizeof here - 1) == 0 && name == lower(here);
}

HttpReply WebConsole::handle(const HttpRequest& r) {
    HttpReply reply = [&] {
        if (!host_allowed(r.host)) return text_reply(400, "unknown Host");
        if (auto refused = without_token(r)) return *refused;
        if (r.path.rfind("/api/keys/", 0) == 0) return press_key(r);
        if (r.method != "GET" && r.method != "HEAD") {
            HttpReply no = text_reply(405, "only GET and HEAD here");
            no.headers.emplace_back("Allow", "GET, HEAD");
            return no;
        }
        if (r.path == "/api/channels") return channels_json();
        if (r.path == "/events") {
            HttpReply s;
            s.content_type = "text/event-stream";
            s.event_stream = true;
            s.body = snapshot();
            return s;
        }
        return static_file(r);
    }();
    return reply;
}

// Cookies are shared by every port of a host: the name tells apart the
// consoles of several servers on one machine.
std::string WebConsole::cookie_name() const { return "razu_token_" + std::to_string(server_.port()); }

std::string WebConsole::presented_token(const HttpRequest& r) const {
    if (r.authorization.rfind("Bearer ", 0) == 0) return r.authorization.substr(7);
    return value_in(r.cookie, cookie_name(), ';');
}

// With a token asked: a request that brings it passes (nothing); one that
// gives it in its query (a link, the form) is sent on to the same place
// without it, the browser keeping it in a cookie; any other is refused.
std::optional<HttpReply> WebConsole::without_token(const HttpRequest& r) const {
    if (token_.empty()) return std::nullopt;
    if (const std::string given = value_in(r.query, "token", '&'); !given.empty() && is_console_token(given, token_)) {
        HttpReply to = text_reply(303, "token taken");
        const std::string rest = query_without_token(r.query);
        to.headers.emplace_back("Location", r.path + (rest.empty() ? "" : "?" + rest));
        to.headers.emplace_back("Set-Cookie", cookie_name() + "=" + token_ +
                                                  "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax");
        return to;
    }
    if (is_console_token(presented_token(r), token_)) return std::nullopt;
    HttpReply no;
    no.status = 401;
    no.content_type = "text/html; charset=utf-8";
    no.body = token_form;
    no.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"razu console\"");
    return no;
}

// F7 and Escape as the page presses them: a POST from the page itself
// (its Origin names this server, or, without Origin, it carries the
// X-Razu-Console header no other site can send without being asked to).
HttpReply WebConsole::press_key(const HttpRequest& r) {
    if (r.method != "POST") {
        HttpReply no = text_reply(405, "keys are pressed with POST");
        no.headers.emplace_back("Allow", "POST");
        return no;
    }
    const bool same_origin = r.origin.empty() ? r.console_header : lower(r.origin) == "http://" + lower(r.host);
    if (!same_origin) {
        say("web console: a key request from " + (r.origin.empty() ? std::string("a page") : r.origin) +
             " refused (not this console's page)");
        return text_reply(403, "not this console's page");
    }
    static const std::pair<const char*, Key> keys[] = {
        {"f7", Key::f7}, {"escape", Key::escape}, {"next", Key::right}, {"previous", Key::left}};
    const std::string name = r.path.substr(std::string("/api/keys/").size());
    for (const auto& [n, k] : keys) {
        if (name != n) continue;
        keys_.push_back(k);
        if (k == Key::f7 || k == Key::escape) say(std::string("web console: ") + (k == Key::f7 ? "F7" : "Escape") +
                                                   " pressed");
        return text_reply(200, "pressed");
    }
    return text_reply(404, "no such key (f7, escape, next, previous)");
}

// Lists the channels as configured at start-up; their progress is in the event stream. A channel
// without a job gets null for variant, mode and path.
HttpReply WebConsole::channels_json() const {
    std::string out = "[";
    for (const auto& c : channels_) {
        const bool job = c.job.has_value();
        // A job with an empty path but a list of files is shown by its first file.
        const std::string path = job ? (c.job->path.empty() && !c.job->files.empty() ? c.job->files.front() : c.job->path)
                                     : std::string();
        // out starts as "[", so a size above 1 means an entry is already there and a comma is due.
        out += fmt::format(R"({}{{"channel":{},"line":"{}","variant":{},"mode":{},"path":{}}})", out.size() > 1 ? "," : "",
                           c.number, json_escape(c.line), json_text_or_null(job ? variant_name(c.job->variant) : "", job),
                           json_text_or_null(job ? mode_name(c.job->mode) : "", job), json_text_or_null(path, job));
    }
    HttpReply r;
    r.content_type = "application/json";
    r.body = out + "]\n";
    return r;
}

HttpReply WebConsole::static_file(const HttpRequest& r) const {
    // The two page addresses without a file name are mapped to their files; other paths are looked
    // up as they stand.
    const std::string path = r.path == "/" ? "/index.html" : r.path == "/transfer" ? "/transfer.html" : r.path;
    const std::string file = file_for(path);
    if (file.empty()) return text_reply(404, "not found");
    std::error_code ec;
    // The size is tested before anything is read into memory. The call comes first in the
    // condition, so ec is already set when it is tested; too large a file is answered like a
    // missing one.
    if (fs::file_size(file, ec) > max_file_bytes || ec) return text_reply(404, "not found");
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) return text_reply(404, "not found");
    std::ostringstream body;
    // For an empty file this inserts nothing and sets the stream's fail bit, yet str() still
    // returns an empty body and the reply is sent as usual.
    body << in.rdbuf();
    HttpReply reply;
    reply.content_type = content_type_of(file);
    reply.body = body.str();
    return reply;
}

}  // namespace host
