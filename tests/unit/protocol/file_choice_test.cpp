#include "protocol/file_choice.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/blocks.h"

namespace protocol {
namespace {

using Holds = Candidate::Holds;
using Kind = FileChoice::Kind;
using Why = FileChoice::Why;
using R = Reconstruction;

constexpr uint64_t plenty = uint64_t{1} << 50;

FileChoice choice(Kind k, uint64_t blocks = 0) { return {k, blocks, Why::none}; }
FileChoice refusal(Why why) { return {Kind::refuse, 0, why}; }

std::string shown(const FileChoice& c) {
    return std::to_string(static_cast<int>(c.kind)) + "/" + std::to_string(c.blocks) + "/" +
           std::to_string(static_cast<int>(c.why));
}

TEST(FileChoice, SituationGivesDecision) {
    struct Case {
        std::string what;
        Offer offer;
        Candidate local;
        FileChoice expected;
    };
    const Case cases[] = {
        // No file of that name.
        {"new file", {6000, '3', R::verify, plenty}, {true, Holds::nothing}, choice(Kind::create)},
        {"new file, version 1", {6000, '1', R::verify, plenty}, {true, Holds::nothing}, choice(Kind::create)},
        {"new empty file", {0, '4', R::verify, plenty}, {true, Holds::nothing}, choice(Kind::create)},
        {"new file of 2^40 bytes at 5", {int64_t{1} << 40, '5', R::verify, plenty}, {true, Holds::nothing},
         choice(Kind::create)},
        // A complete file or a name not free to take: another name.
        {"complete copy", {6000, '3', R::verify, plenty}, {true, Holds::complete, 6000}, choice(Kind::next_name)},
        {"complete empty copy", {6000, '3', R::verify, plenty}, {true, Holds::complete, 0}, choice(Kind::next_name)},
        {"complete copy, empty file announced", {0, '5', R::verify, plenty}, {true, Holds::complete, 9000},
         choice(Kind::next_name)},
        {"read-only, link, directory or held", {6000, '3', R::verify, plenty}, {true, Holds::taken},
         choice(Kind::next_name)},
        {"the 100th name", {6000, '3', R::verify, plenty}, {true, Holds::complete, 10, 99}, choice(Kind::next_name)},
        // An incomplete copy, checked from version "3": its whole blocks,
        // never the last block of the announced size.
        {"copy smaller than announced", {6000, '3', R::verify, plenty}, {true, Holds::incomplete, 5000},
         choice(Kind::verify, 2)},
        {"copy of one whole block", {6000, '4', R::verify, plenty}, {true, Holds::incomplete, 1680},
         choice(Kind::verify, 1)},
        {"copy larger than announced", {5000, '3', R::verify, plenty}, {true, Holds::incomplete, 20000},
         choice(Kind::verify, 2)},
        {"copy as large as announced", {5040, '5', R::verify, plenty}, {true, Holds::incomplete, 5040},
         choice(Kind::verify, 2)},
        {"one-block file, copy of a block", {1680, '5', R::verify, plenty}, {true, Holds::incomplete, 1680},
         choice(Kind::verify, 0)},
        {"copy at 5 beyond 16-bit blocks", {int64_t{1} << 32, '5', R::verify, plenty},
         {true, Holds::incomplete, uint64_t{1} << 31}, choice(Kind::verify, (uint64_t{1} << 31) / 1680)},
        {"resumed", {6000, '3', R::resume, plenty}, {true, Holds::incomplete, 5000}, choice(Kind::resume, 2)},
        {"resumed, copy larger than announced", {6000, '4', R::resume, plenty}, {true, Holds::incomplete, 9000},
         choice(Kind::resume, 3)},
        // ...and emptied where nothing of it can be kept.
        {"copy of less than a block", {6000, '3', R::verify, plenty}, {true, Holds::incomplete, 1679},
         choice(Kind::replace)},
        {"empty copy", {6000, '5', R::verify, plenty}, {true, Holds::incomplete, 0}, choice(Kind::replace)},
        {"empty file announced", {0, '3', R::verify, plenty}, {true, Holds::incomplete, 5000}, choice(Kind::replace)},
        {"version 2", {6000, '2', R::verify, plenty}, {true, Holds::incomplete, 5000}, choice(Kind::replace)},
        {"version 1", {6000, '1', R::resume, plenty}, {true, Holds::incomplete, 5000}, choice(Kind::replace)},
        {"no reconstruction", {6000, '4', R::none, plenty}, {true, Holds::incomplete, 5000}, choice(Kind::replace)},
        // Refusals, in the order they are looked at.
        {"size beyond 16-bit blocks", {max_file_size + int64_t{1}, '4', R::verify, plenty}, {true, Holds::nothing},
         refusal(Why::size)},
        {"largest size below 5", {max_file_size, '3', R::verify, plenty}, {true, Holds::nothing},
         choice(Kind::create)},
        {"size read negative", {-1, '3', R::verify, plenty}, {true, Holds::nothing}, refusal(Why::size)},
        {"size too large and no name", {max_file_size + int64_t{1}, '3', R::verify, 10}, {false, Holds::nothing},
         refusal(Why::size)},
        {"free space unknown", {10, '3', R::verify, std::nullopt}, {true, Holds::nothing}, refusal(Why::disk)},
        {"disk full", {1000, '5', R::verify, 999}, {true, Holds::incomplete, 5000}, refusal(Why::full)},
        {"disk full below 5", {1000, '3', R::verify, 999}, {true, Holds::nothing}, refusal(Why::full)},
        {"exactly the free space", {1000, '3', R::verify, 1000}, {true, Holds::nothing}, choice(Kind::create)},
        {"disk full and no name", {1000, '3', R::verify, 999}, {false, Holds::nothing}, refusal(Why::full)},
        {"no usable name", {10, '3', R::verify, plenty}, {false, Holds::nothing}, refusal(Why::name)},
        {"no name left", {10, '3', R::verify, plenty}, {true, Holds::nothing, 0, max_names}, refusal(Why::no_free_name)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const FileChoice got = choose_file(k.offer, k.local);
        EXPECT_EQ(got, k.expected) << shown(got);
    }
}

// Whatever is announced, a complete file is never chosen to be written.
TEST(FileChoice, CompleteCopyIsNeverWritten) {
    for (const char version : {'1', '2', '3', '4', '5'}) {
        for (const R r : {R::none, R::resume, R::verify}) {
            for (const int64_t size : {int64_t{0}, int64_t{1}, int64_t{1680}, int64_t{100000}}) {
                for (const uint64_t copy : {uint64_t{0}, uint64_t{1000}, uint64_t{1680}, uint64_t{200000}}) {
                    const Kind k = choose_file({size, version, r, plenty}, {true, Holds::complete, copy}).kind;
                    EXPECT_EQ(k, Kind::next_name) << version << " " << size << " " << copy;
                }
            }
        }
    }
}

}  // namespace
}  // namespace protocol
