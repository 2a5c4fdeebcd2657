/*
 * Gives the protocol steps short calls on a Ctx in place of the longer buffer, field and DOS file
 * calls. A step cuts a message into chaine, reads its fields and appends an answer to the output
 * buffer. chaine and Errval belong to all channels, so their contents hold only until the next cut
 * or field read.
 */
#include "engine/steps_util.h"

#include "protocol/framing.h"
#include "protocol/hexfield.h"

namespace engine {

using namespace protocol;

namespace dos = platform::dos;

void empty_input(Ctx& c) { straz1(c.v.Inbuffer, c.v.lin, c.v.pin, c.v.din); }

void empty_output(Ctx& c) { straz1(c.v.Outbuffer, c.v.lout, c.v.pout, c.v.dout); }

void append(Ctx& c, const std::string& s) { strpcon(c.v.Outbuffer, engine::OutbufferSize, s, c.v.pout); }

void append(Ctx& c, const uint8_t* bytes, uint16_t n) {
    bufcon(c.v.Outbuffer, engine::OutbufferSize, n, bytes, c.v.pout);
}

bool cut(Ctx& c, const std::string& pattern) {
    c.g.chaine = sequence3(c.v.Inbuffer, pattern, c.v.lin, c.v.pin, c.v.din);
    return !c.g.chaine.empty();
}

// The optional keeps a field that reads as zero apart from one that does not read.
std::optional<int32_t> read_field(Ctx& c, std::string_view field) {
    const int32_t value = readhex(field, c.g.Errval);
    if (c.g.Errval != 0) return std::nullopt;
    return value;
}

std::string answer_flag(const Variable& v, uint8_t plus) { return protocol::answer_flag(v.verproto, v.Recode0d, plus); }

// This only records the failure; the calling step still has to return by itself.
void fail(Ctx& c, uint8_t code) {
    c.v.msg = code;
    c.v.fault = true;
}

// dest must have room for Oct8PBloc_2 bytes. A count below that, even 0, means the end of the file
// and is no error.
std::optional<uint16_t> read_block(FileHandle& f, int64_t offset, uint8_t* dest) {
    uint64_t pos = 0;
    size_t got = 0;
    if (dos::seek(f.h, offset, dos::Whence::set, pos) != dos::ok) return std::nullopt;
    if (dos::read(f.h, dest, engine::Oct8PBloc_2, got) != dos::ok) return std::nullopt;
    return static_cast<uint16_t>(got);
}

// The truncation takes no offset and cuts at the current position, so the seek must succeed first.
bool cut_file_at(FileHandle& f, int64_t offset) {
    uint64_t pos = 0;
    return dos::seek(f.h, offset, dos::Whence::set, pos) == dos::ok && dos::truncate(f.h) == dos::ok;
}

// The date needs the open handle and the attributes need only the name, hence this order. The
// close runs even after an earlier failure, but the attributes are cleared only when all before it
// succeeded.
bool mark_complete(FileHandle& f, int32_t date) {
    const bool dated = date == no_date || dos::set_file_datetime(f.h, static_cast<uint32_t>(date)) == dos::ok;
    const bool committed = dos::commit(f.h) == dos::ok;
    const bool closed = dos::close(f.h) == dos::ok;
    f.h = dos::no_handle;
    return dated && committed && closed && dos::set_attributes(f.name, 0) == dos::ok;
}

}  // namespace engine
