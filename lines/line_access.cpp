// Who may call a listening line, and how the host says so.
#include <algorithm>
#include <arpa/inet.h>
#include <charconv>

#include "lines/endpoints.h"

namespace lines {
namespace {

// Fills bytes with the address; false when it is not a numeric address.
bool numeric_address(const std::string& text, bool& v6, std::array<uint8_t, 16>& bytes) {
    bytes.fill(0);
    if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
        v6 = false;
        return true;
    }
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
        v6 = true;
        // An IPv4 caller on an IPv6 socket (::ffff:a.b.c.d) is that IPv4 host.
        static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::equal(mapped, mapped + 12, bytes.begin())) {
            std::copy(bytes.begin() + 12, bytes.end(), bytes.begin());
            std::fill(bytes.begin() + 4, bytes.end(), 0);
            v6 = false;
        }
        return true;
    }
    return false;
}

bool prefix_matches(const AllowRule& r, const std::array<uint8_t, 16>& bytes) {
    for (int bit = 0; bit < r.prefix; ++bit) {
        const int byte = bit / 8, mask = 0x80 >> (bit % 8);
        if ((r.bytes[static_cast<size_t>(byte)] & mask) != (bytes[static_cast<size_t>(byte)] & mask)) return false;
    }
    return true;
}

bool is_any_address(const std::string& host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

std::string join_rules(const std::vector<AllowRule>& rules) {
    std::string out;
    for (const auto& r : rules) out += (out.empty() ? "" : ", ") + r.text;
    return out;
}

}  // namespace

AllowRule parse_allow_rule(const std::string& text) {
    AllowRule r;
    r.text = text;
    const size_t slash = text.find('/');
    const std::string address = text.substr(0, slash);
    if (!numeric_address(address, r.v6, r.bytes))
        throw LineError("allowed address \"" + text + "\" is not an IPv4 or IPv6 address (as 192.168.1.0/24 or ::1)");
    const int width = r.v6 ? 128 : 32;
    r.prefix = width;
    if (slash != std::string::npos) {
        const std::string p = text.substr(slash + 1);
        int n = -1;
        const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
        if (p.empty() || ec != std::errc() || end != p.data() + p.size() || n < 0 || n > width)
            throw LineError("bad prefix length in allowed address \"" + text + "\" (0 to " + std::to_string(width) +
                            ")");
        r.prefix = n;
    }
    return r;
}

bool is_loopback_host(const std::string& host) {
    bool v6 = false;
    std::array<uint8_t, 16> b{};
    if (host == "localhost") return true;
    if (!numeric_address(host, v6, b)) return false;
    if (!v6) return b[0] == 127;
    return std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; }) && b[15] == 1;
}

bool caller_allowed(const std::vector<AllowRule>& rules, const std::string& numeric) {
    if (rules.empty()) return true;
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};
    if (!numeric_address(numeric, v6, bytes)) return false;
    for (const auto& r : rules)
        if (r.v6 == v6 && prefix_matches(r, bytes)) return true;
    return false;
}

std::string exposure_text(const LineAddress& a, const std::vector<AllowRule>& rules) {
    const std::string host = a.host.empty() ? "0.0.0.0" : a.host;
    const std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                              std::to_string(a.port);
    std::string text = "listening on " + where;
    if (is_any_address(a.host)) text += " (every interface)";
    if (!rules.empty()) return text + ": only callers from " + join_rules(rules) + " are let in";
    if (is_loopback_host(a.host)) return text + ": only programs on this machine may call";
    if (is_any_address(a.host)) return text + ": any host may call and send files (limit with --allow)";
    return text + ": any host that reaches " + host + " may call and send files (limit with --allow)";
}

}  // namespace lines
