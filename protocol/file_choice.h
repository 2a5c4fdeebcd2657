// What a receiver does with the file a header announces: the one rule both
// plug-ins follow. The engine gathers the facts (the header, the free
// space, what the local name holds), asks, and does what the answer says;
// nothing here looks at the disk.
#pragma once

#include <cstdint>
#include <optional>

namespace protocol {

// How an incomplete copy is taken up, the values of the channels' reconst
// field: not at all (it is emptied), resumed after its whole blocks, or
// checked block by block.
enum class Reconstruction : uint8_t { none = 0, resume = 1, verify = 2 };

// The file a header announces, and where it would go.
struct Offer {
    // The size as read: below version "5" a 32-bit field, negative from 2^31.
    int64_t size = 0;
    char version = '1';
    Reconstruction reconstruction = Reconstruction::verify;
    // Free bytes of the receiving directory's file system; nullopt when
    // they could not be learned.
    std::optional<uint64_t> free_space;
};

// What one local name holds.
struct Candidate {
    enum class Holds {
        nothing,     // no file of that name
        complete,    // a complete file (no attribute)
        taken,       // read-only, not a regular file, or held by another channel
        incomplete,  // an incomplete copy this channel holds, copy_size bytes
    };
    // False when the received name cannot be used, or the naming helper
    // gave no new name after the last one.
    bool usable = true;
    Holds holds = Holds::nothing;
    uint64_t copy_size = 0;
    unsigned names_tried = 0;  // names tried before this one
};

// The received name, and 99 numbered ones ("MID____1" to "MID___99"): as
// many as the naming helper's counter gives.
inline constexpr unsigned max_names = 100;

struct FileChoice {
    enum class Kind {
        create,     // a new file of this name
        replace,    // the incomplete copy is emptied and received again
        resume,     // the copy keeps `blocks` whole blocks; the rest follows
        verify,     // the copy's first `blocks` blocks are checked first
        next_name,  // this name is not to be touched: try the next free one
        refuse,     // the file is refused
    };
    enum class Why {
        none,
        name,        // no usable name
        size,        // the size does not fit the session's version
        disk,        // the free space could not be learned
        full,        // less free space than the size
        no_free_name,
    };
    Kind kind = Kind::refuse;
    uint64_t blocks = 0;
    Why why = Why::none;

    bool operator==(const FileChoice&) const = default;
};

// The choice for one candidate name. A complete file is never chosen:
// the received file takes another name.
FileChoice choose_file(const Offer& offer, const Candidate& local);

}  // namespace protocol
