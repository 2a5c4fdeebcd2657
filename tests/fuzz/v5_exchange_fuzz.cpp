// Version "5" input from a hostile peer: every parser of its messages, and
// a receiver, a sender and the reader of late messages fed the bytes in
// pieces. Nothing may crash; the receiver writes only its own next blocks
// and marks a copy complete only when it holds the whole file; the sender
// confirms only what went out; the late reader takes no byte it was not
// given, answers only with the last acknowledgement, and stops at a
// session end.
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
    const std::string taken = answer(Answer::taken, blocks_of(file_size));
    std::string late_held;
    uint64_t now = 0;
    for (size_t at = 0; at < in.size(); at += 97, now += 700) {
        const std::string piece = in.substr(at, 97);
        rx.exchange(piece);
        tx.exchange(piece, 1 << 16, true, now);
        late_held += piece;
        const LateInput late = read_late_input(late_held, blocks_of(file_size));
        if (late.used > late_held.size() || (!late.answer.empty() && late.answer != taken)) std::abort();
        if (late.session_end && !late_held.substr(0, late.used).ends_with(session_end())) std::abort();
        late_held.erase(0, late.used);
    }
    if (copy.complete && copy.data.size() != file_size) std::abort();
    if (tx.confirmed_bytes() > file_size) std::abort();
    return 0;
}
