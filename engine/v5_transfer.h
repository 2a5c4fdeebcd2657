// Version "5" in the line-shunt engine: the session opening's offer and
// answer, the file header and its answers, and the steps that run one
// file's exchange through the shared version 5 core.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/variable.h"
#include "protocol/v5_stream.h"
#include "protocol/v5_wire.h"

namespace engine {

// The opening a sender sends: "5" first where the line carries 8 bits.
char version_offered(Ctx& c);
// The version, and window, read from a receiver's answer to an opening
// (eleven bytes, or fifteen from version "5", before DC3 "A"); false when
// the message is none.
bool take_opening_answer(Ctx& c, const std::string& answer);
// A receiver's answer to an offer; sets verproto.
std::string opening_answer(Ctx& c, char offered);

bool speaks_v5(const Variable& v);

// Removes the first n bytes held in the channel's input.
void drop_input(Ctx& c, size_t n);
// Every byte held through the first DC3 and the byte after it, cut from
// the input; "" while none has arrived.
std::string cut_through_key(Ctx& c);

// One file's exchange and the file it works on.
struct V5Transfer {
    std::unique_ptr<protocol::v5::SourceFile> source;
    std::unique_ptr<protocol::v5::CopyFile> copy;
    std::unique_ptr<protocol::v5::Sender> sender;
    std::unique_ptr<protocol::v5::Receiver> receiver;
    uint64_t last_block = 0;  // of the file received last, for late answers
    bool checking = false;    // the receiver is checking its partial copy
};

// The clock of version 5's timers, in milliseconds.
uint64_t v5_now_ms();

// Answers to a file header, in the channel's version; from version "5"
// they name the copy kept under another name than the one announced
// (`renamed`, "" for none).
std::string answer_go(const Variable& v, std::string_view renamed = {});
std::string answer_verify(const Variable& v, uint64_t held, std::string_view renamed = {});
std::string answer_again(const Variable& v);
std::string answer_refused(const Variable& v, uint8_t status);

// The file's exchange starts: the header was answered (sender) or the
// local copy chosen (receiver, `held` whole blocks kept or to check).
void start_v5_send(Ctx& c, const protocol::v5::HeaderAnswer& a);
void start_v5_receive(Ctx& c, uint64_t held, bool verify);

// One call of the exchange. Sender: 0 going on, 1 file sent and the batch
// goes on, 2 file sent and the command is over, 3 failed (status in msg).
uint8_t V5SEND(Ctx& c);
// Receiver: 0 going on, 1 file received and more follow, 2 the last file
// received, 3 failed.
uint8_t V5RECEIVE(Ctx& c);
// After a file is received: answers a sender that missed its end and
// drops those messages from the input. True when the session end came.
bool V5LATE(Ctx& c);

}  // namespace engine
