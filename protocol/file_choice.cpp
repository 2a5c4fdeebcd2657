#include "protocol/file_choice.h"

#include "protocol/blocks.h"
#include "protocol/v5_stream.h"

namespace protocol {

namespace {

FileChoice refused(FileChoice::Why why) { return {FileChoice::Kind::refuse, 0, why}; }

FileChoice of(FileChoice::Kind kind, uint64_t blocks = 0) { return {kind, blocks, FileChoice::Why::none}; }

// Below version "5" the size is 32 bits and block numbers 16.
bool size_fits(const Offer& o) {
    return o.version == v5::version || (o.size >= 0 && o.size <= max_file_size);
}

// An incomplete copy: emptied where nothing of it can be kept (before
// version "3" no answer keeps blocks, an empty file has none, a copy of
// less than a block holds none whole), otherwise resumed or checked.
FileChoice take_up(const Offer& o, uint64_t size, uint64_t copy_size) {
    if (!at_least(o.version, '3') || o.reconstruction == Reconstruction::none || size == 0 ||
        copy_size < Oct8PBloc_2)
        return of(FileChoice::Kind::replace);
    const uint64_t kept = v5::kept_blocks(size, copy_size);
    return of(o.reconstruction == Reconstruction::resume ? FileChoice::Kind::resume : FileChoice::Kind::verify, kept);
}

}  // namespace

FileChoice choose_file(const Offer& offer, const Candidate& local) {
    using Why = FileChoice::Why;
    if (!size_fits(offer)) return refused(Why::size);
    const auto size = static_cast<uint64_t>(offer.size);
    if (!offer.free_space) return refused(Why::disk);
    if (size > *offer.free_space) return refused(Why::full);
    if (!local.usable) return refused(Why::name);
    if (local.names_tried >= max_names) return refused(Why::no_free_name);
    switch (local.holds) {
    case Candidate::Holds::nothing: return of(FileChoice::Kind::create);
    case Candidate::Holds::incomplete: return take_up(offer, size, local.copy_size);
    case Candidate::Holds::complete:
    case Candidate::Holds::taken: break;
    }
    return of(FileChoice::Kind::next_name);
}

}  // namespace protocol
