// The files of the transfer tests: the line-shunt configuration, contents
// to send, and reads and writes plain or through the platform's DOS file
// services.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testhost {

// One channel of "zodida.cfg": the k-th entry describes channel k.
struct LineEntry {
    int port = 1;         // port number of the VOIE line (driver port = port - 1)
    int data_bits = 7;    // 7 or 8 (8 selects version 4); 0 = background
    int max_version = 0;  // the VERSION= line, when not 0
};
// Writes "zodida.cfg" in the current directory.
void write_config(const std::vector<LineEntry>& channels);
// Channels 1..n on ports 1..n with the given data bits.
std::vector<LineEntry> channels_on_own_ports(const std::vector<int>& data_bits);

std::string random_bytes(size_t n, uint64_t seed);
void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);
bool exists(const std::filesystem::path& path);

// Through the platform's DOS file services, with DOS names (code page 437).
uint16_t dos_attributes(const std::string& dos_name);  // 0xFFFF when not found
uint32_t dos_datetime(const std::string& dos_name);    // 0 when not found
void set_dos_datetime(const std::string& dos_name, uint32_t packed);

}  // namespace testhost
