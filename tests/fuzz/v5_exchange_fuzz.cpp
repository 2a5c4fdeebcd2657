// Version "5" input from a hostile peer: every parser of its messages, and
// a receiver and a sender fed the bytes in pieces. Nothing may crash; the
// receiver writes only its own next blocks and marks a copy complete only
// when it holds the whole file; the sender confirms only what went out.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/v5_stream.h"
#include "protocol/v5_wire.h"
#include "tests/support/memory_files.h"

namespace {

using namespace protocol::v5;

constexpr uint64_t file_size = 5 * 1680 + 77;

// The sender's file, and the receiver's copy, which may not grow past the
// announced size.
struct Source : testhost::MemorySource {
    Source() : MemorySource(std::string(file_size, 'd')) {}
};
struct Copy : testhost::MemoryCopy {
    Copy() : MemoryCopy(file_size) {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string in(reinterpret_cast<const char*>(bytes), size);
    read_file_header(in);
    read_header_answer(in);
    read_window(in.substr(0, 4));
    for (size_t at = 0; at < in.size();) {
        const Message m = next_message(std::string_view(in).substr(at));
        if (m.kind == Message::Kind::none) break;
        if (m.length == 0) std::abort();  // a message that takes no bytes would loop
        at += m.length;
    }

    Copy copy;
    copy.data = std::string(2 * 1680, 'd');
    Receiver rx(copy, file_size, 2, size > 0 && (bytes[0] & 1));
    Source src;
    Sender tx(src, file_size, 8, 0);
    tx.start({HeaderAnswer::Kind::go, 0});
    uint64_t now = 0;
    for (size_t at = 0; at < in.size(); at += 97, now += 700) {
        const std::string piece = in.substr(at, 97);
        rx.exchange(piece);
        tx.exchange(piece, 1 << 16, true, now);
    }
    if (copy.complete && copy.data.size() != file_size) std::abort();
    if (tx.confirmed_bytes() > file_size) std::abort();
    return 0;
}
