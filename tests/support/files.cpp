#include "tests/support/files.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/dosfile.h"

namespace testhost {

namespace fs = std::filesystem;

void write_config(const std::vector<LineEntry>& channels) {
    std::ostringstream cfg;
    cfg << "NOMBRE=" << channels.size() << "\r\n";
    for (size_t k = 0; k < channels.size(); ++k) {
        cfg << "VOIE=V" << (k + 1) << " MODEM " << channels[k].port << "\r\n";
        cfg << "PARITE=AUCUNE\r\n";
        cfg << "DATA=" << channels[k].data_bits << "\r\n";
        if (channels[k].max_version != 0) cfg << "VERSION=" << channels[k].max_version << "\r\n";
        cfg << "STOP=1\r\n";
    }
    write_file("zodida.cfg", cfg.str());
}

// {7, 8} gives {1, 7} and {2, 8}.
std::vector<LineEntry> channels_on_own_ports(const std::vector<int>& data_bits) {
    std::vector<LineEntry> out;
    for (size_t k = 0; k < data_bits.size(); ++k) out.push_back({static_cast<int>(k + 1), data_bits[k]});
    return out;
}

// The standard fixes this generator's output, so a seed gives the same bytes everywhere, and a
// shorter content is the start of a longer one.
std::string random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(rng() & 0xFF);
    return s;
}

void write_file(const fs::path& path, const std::string& bytes) {
    // A bare name has an empty parent, which create_directories would reject.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const fs::path& path) { return fs::exists(path); }

uint16_t dos_attributes(const std::string& dos_name) {
    uint16_t attr = 0;
    if (platform::dos::get_attributes(dos_name, attr) != platform::dos::ok) return 0xFFFF;
    return attr;
}

uint32_t dos_datetime(const std::string& dos_name) {
    platform::dos::Handle h;
    if (platform::dos::open(dos_name, platform::dos::OpenMode::read, h) != platform::dos::ok) return 0;
    uint32_t packed = 0;
    platform::dos::get_file_datetime(h, packed);
    platform::dos::close(h);
    return packed;
}

void set_dos_datetime(const std::string& dos_name, uint32_t packed) {
    platform::dos::Handle h;
    if (platform::dos::open(dos_name, platform::dos::OpenMode::read_write, h) != platform::dos::ok)
        throw std::runtime_error("cannot open " + dos_name);
    int err = platform::dos::set_file_datetime(h, packed);
    // Closed before the result is tested, so the throw cannot leave the handle open.
    platform::dos::close(h);
    if (err != platform::dos::ok) throw std::runtime_error("cannot date " + dos_name);
}

}  // namespace testhost
