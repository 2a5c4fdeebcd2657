// Version 5's file interfaces over strings in memory, for the tests and
// the fuzz target of its exchange.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "protocol/v5_stream.h"

namespace testhost {

class MemorySource : public protocol::v5::SourceFile {
public:
    explicit MemorySource(std::string data = {}) : data(std::move(data)) {}
    bool read(uint64_t offset, uint8_t* buf, size_t n) override {
        if (offset + n > data.size()) return false;
        std::copy_n(data.data() + offset, n, buf);
        return true;
    }
    std::string data;
};

// A copy that aborts the process when a receiver writes past `limit`:
// no receiver may write beyond the size it was announced.
class MemoryCopy : public protocol::v5::CopyFile {
public:
    explicit MemoryCopy(uint64_t limit = std::numeric_limits<uint64_t>::max()) : limit(limit) {}
    bool append(const uint8_t* d, size_t n) override {
        data.append(reinterpret_cast<const char*>(d), n);
        if (data.size() > limit) std::abort();
        return true;
    }
    bool read(uint64_t offset, uint8_t* buf, size_t n) override {
        if (offset + n > data.size()) return false;
        std::copy_n(data.data() + offset, n, buf);
        return true;
    }
    bool cut(uint64_t size) override {
        data.resize(std::min<size_t>(size, data.size()));
        return true;
    }
    bool mark_complete() override {
        complete = true;
        return true;
    }
    std::string data;
    bool complete = false;
    uint64_t limit;
};

}  // namespace testhost
