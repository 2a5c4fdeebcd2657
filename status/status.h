// What a plug-in leaves after a call, read into a typed event: the status
// text in register A (code page 437) and, from TPar, whether the call ended
// its command. One table (status.cpp) holds every text both plug-ins
// write there; the host and the browser host read them only through it.
#pragma once

#include <cstdint>
#include <string>

#include "contract/tpar.h"

namespace status {

enum class Kind : uint8_t {
    unknown,              // no text of either plug-in (the host's own, or none)
    progress,             // the line-shunt progress record: name, percent
    waiting_for_session,  // a receiver waits for the sender's opening
    sending_header,       // a sender announces its file
    reconstructing,       // a partial copy is being checked or completed
    resuming,             // blocks follow again, from `block` when the text says
    block_error,          // a block or an answer misread; the transfer goes on
    link_fault,           // the line faltered; the transfer goes on
    file_sent,            // name
    file_received,        // name
    found_whole,          // the copy at the receiver was already whole
    timed_out,
    disconnected,
    disk_full,
    disk_problem,
    fatal,
    interrupted,
    refused,             // the peer refused the file
    unknown_file,        // a file to send is missing or unreadable
    list_problem,        // a batch's list file is unusable
    background_refused,  // a channel without a line (data bits 0)
    service_stopped,     // the operator's abort key
    link_failed,         // the line faltered too often: given up
    bad_resume_point,    // the block a peer resumes from cannot be read
    out_of_memory,
    stored_under,  // the receiver stores the file under another name: name
};

// What a kind says of the transfer.
enum class Nature : uint8_t { in_progress, completion, failure, unknown };

Nature nature_of(Kind k);
// The kind's name as the enumeration spells it, for messages and logs.
const char* kind_name(Kind k);

struct Event {
    Kind kind = Kind::unknown;
    std::string name;    // the file the text names (a progress record shows at most 12 characters)
    int percent = -1;    // progress: the plug-in's figure, 0..99
    int block = -1;      // resuming: the block the text names
    std::string detail;  // the bytes a text quotes after its words (an unreadable block number)

    Nature nature() const { return nature_of(kind); }
    bool completes() const { return nature() == Nature::completion; }
    bool fails() const { return nature() == Nature::failure; }
};

Event read_status(const std::string& cp437);

// What the exit state of a call says about its command.
enum class Exit : uint8_t { goes_on, ended, unexpected };
Exit exit_of(uint8_t etat_sortie);

struct Call {
    Exit exit = Exit::goes_on;
    Event event;
};
// The text and the exit state a call left in the record.
Call read_call(const TPar& p);

}  // namespace status
