// Remote programs played by the test: an old sender that speaks version
// "1" or "2", and a receiver that answers the session opening with the
// version letter it is given and then speaks that version. Both keep a window of one block and send again after a few
// seconds of silence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_host.h"

namespace testhost {

// What a faulty or hostile sender does differently.
struct SenderFaults {
    std::optional<uint32_t> announced_size;  // in the file header, instead of the data's size
    bool end_check_at_once = false;          // answers a block-by-block check with its end at once
    uint16_t misnumbered_block = 0;          // its first sending carries another number:
    int misnumber_by = 1;                    // its own plus this
    std::string before_header;               // bytes sent just before the file header, in its frame
};

class ScriptedSender : public ScriptedPeer {
public:
    // version '1' (six-bit payload) or '2' (7-bit payload, fixed key), both
    // with the old checksum and no date in the file header; '3' (7-bit) or
    // '4' (8-bit) with the CRC, the date, and a different key every block.
    ScriptedSender(char version, std::string name, std::string data, uint32_t date = 0, SenderFaults faults = {});
    std::string exchange(std::string_view in, uint64_t now_ms) override;
    bool done() const override { return stage_ == Stage::done; }
    bool refused() const { return stage_ == Stage::refused; }
    char agreed_version() const { return agreed_; }

private:
    enum class Stage { opening, wait_opening_answer, wait_header_answer, blocks, done, refused };
    std::string opening() const;
    std::string header() const;
    std::string block(uint16_t k);
    uint16_t block_count() const;

    char version_;
    char agreed_;
    std::string name_, data_, in_;
    uint32_t date_;
    bool recode0d_ = false;
    Stage stage_ = Stage::opening;
    uint16_t next_ = 1;
    uint64_t last_sent_ms_ = 0;
    std::string last_message_;
    SenderFaults faults_;
};

class ScriptedReceiver : public ScriptedPeer {
public:
    // refuse_blocks: every block is answered "send it again". resume_after:
    // the file header is answered with a resume after that many blocks, as
    // a receiver holding an incomplete copy does without checking it.
    explicit ScriptedReceiver(char answer_version, bool refuse_blocks = false, uint16_t resume_after = 0);
    std::string exchange(std::string_view in, uint64_t now_ms) override;
    bool done() const override { return complete_; }

    const std::string& name() const { return name_; }
    const std::string& data() const { return data_; }
    uint32_t announced_size() const { return size_; }
    char header_byte_after_eot() const { return after_eot_; }
    char offered_version() const { return offered_; }
    const std::vector<std::string>& key_fields() const { return keys_; }
    int bad_checks() const { return bad_checks_; }
    // Openings offering this letter or a higher one go unanswered, as a
    // program in the field that does not know them may do.
    void ignore_offers_from(char version) { deaf_from_ = version; }
    int openings_ignored() const { return ignored_; }

private:
    enum class Stage { opening, header, blocks };
    std::string take_opening();
    std::string take_header();
    std::string take_blocks();

    char version_;
    char offered_ = 0;
    char speaks_ = 0;
    Stage stage_ = Stage::opening;
    std::string in_, name_, data_;
    uint32_t size_ = 0;
    char after_eot_ = 0;
    std::vector<bool> have_;
    std::vector<std::string> keys_;
    int bad_checks_ = 0;
    bool refuse_blocks_;
    uint16_t resume_after_;
    char deaf_from_ = 0;
    int ignored_ = 0;
    bool complete_ = false;
};

}  // namespace testhost
