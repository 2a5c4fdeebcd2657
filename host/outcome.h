// What the plug-ins' status texts, the file headers on the line and the
// receiving directory say about each file of a command: which file a
// completion text names and under what name it was sent, where a received
// file is on disk and how it got there, and which files of a batch were
// never sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct FileOutcome {
    enum class Result { completed, skipped, not_sent, failed };
    // How a completed file got to the receiver: sent whole; resumed (the
    // receiver's incomplete copy was checked and the rest sent; the
    // receiver knows from which byte, the sender only that the copy was
    // verified); or found whole by that check, nothing sent.
    enum class How { whole, resumed, verified, found_whole };
    Result result = Result::completed;
    How how = How::whole;
    std::string name;  // UTF-8; "" when no text named it. Receiving: the name it is stored under
    std::string sent_as;  // receiving: the name the sender gave, when known to differ from name
    std::string stored_as;  // sending: the other name the receiver said it stored the file under
    std::string path;  // the file on disk (received, or the one sent); "" when not found
    std::string reason;  // skipped or not sent: why, for a person
    uint64_t size = 0;  // bytes of the file now at the receiver (a completed file: its size)
    // File bytes this end moved for the file in this call: received and
    // written, or read and sent; unknown to a sender whose file resumed
    // (it reads the file for the checks too).
    std::optional<uint64_t> moved;
    uint64_t resumed_from = 0;  // receiving, resumed: the first byte written in this call
};

const char* result_name(FileOutcome::Result r);  // completed, skipped, not sent, failed
// How a file went, for a person: "new", "resumed from byte N", "verified",
// "found whole", "skipped", "not sent", "failed".
std::string how_text(const FileOutcome& f);

// What the system says, beside a plug-in's failure text, about the
// directory a command received into or the files it sent: a directory that
// is no longer writable, the space left, a file gone; for a sender, what
// the receiver's refusal means. "" when all is well.
std::string system_reason(const std::string& failure_cp437, const std::string& directory,
                          const std::vector<std::string>& sources);

// The name of the latest file header a line brought in (SOH, name, EOT,
// then the header's kind, last-file flag, size and date digits, DC3 "A"):
// a receiver's texts name the file as stored, this is the name it was sent
// under.
class HeaderWatch {
public:
    void take(const uint8_t* bytes, size_t n);
    const std::string& latest() const { return latest_; }  // code page 437; "" before any

private:
    std::string tail_;  // the bytes from an SOH whose header has not ended yet
    std::string latest_;
};

// Follows one run of a command, text after text.
class FileTracker {
public:
    // to_send: the DOS names a sending command sends, in order, and
    // sources their Linux paths; directory: where a receiving command's
    // files land ("" when sending).
    FileTracker(std::vector<std::string> to_send, std::vector<std::string> sources, std::string directory);

    // A new status text, with the file bytes the command has moved so
    // far (Channel::file_bytes()); the outcome of a file when the text
    // completes one.
    // announced: the latest file header's name on the line (HeaderWatch).
    std::optional<FileOutcome> on_text(const std::string& cp437, uint64_t file_bytes = 0,
                                       const std::string& announced = {});
    // At the end of a sending run: the files no completion text named.
    std::vector<FileOutcome> unsent(bool completed, const std::string& final_cp437) const;
    // At the end of a run that failed: the file it was moving, if any.
    std::optional<FileOutcome> unfinished(uint64_t file_bytes) const;

private:
    std::string full_name(const std::string& shown) const;
    std::string path_on_disk(const std::string& name) const;
    void describe_transfer(FileOutcome& f, uint64_t moved, bool found_whole) const;

    std::vector<std::string> to_send_, sources_;
    std::string directory_;
    std::vector<std::string> done_;
    std::string shown_;  // the name of the latest progress record
    uint64_t bytes_at_last_file_ = 0;  // file_bytes when the latest file ended
    bool copy_checked_ = false;  // the current file's incomplete copy was checked
    std::string announced_;      // the header's name when the current file's progress began
    std::string stored_under_;   // sending: the other name the receiver gave the current file
};

}  // namespace host
