// What the plug-ins' status texts (as status/ reads them) say about each
// file of a command: which file a completion names, where a received file
// is on disk, and which files of a batch were never sent.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace host {

struct FileOutcome {
    enum class Result { completed, skipped, not_sent };
    Result result = Result::completed;
    std::string name;  // UTF-8; "" when no text named it
    std::string path;  // the file on disk (received, or the one sent); "" when not found
    std::string reason;  // skipped or not sent: why, for a person
};

const char* result_name(FileOutcome::Result r);  // completed, skipped, not sent

// What the system says, beside a plug-in's failure text, about the
// directory a command received into or the files it sent: a directory that
// is no longer writable, the space left, a file gone. "" when all is well.
std::string system_reason(const std::string& failure_cp437, const std::string& directory,
                          const std::vector<std::string>& sources);

// Follows one run of a command, text after text.
class FileTracker {
public:
    // to_send: the DOS names a sending command sends, in order, and
    // sources their Linux paths; directory: where a receiving command's
    // files land ("" when sending).
    FileTracker(std::vector<std::string> to_send, std::vector<std::string> sources, std::string directory);

    // A new status text; the outcome of a file when the text completes one.
    std::optional<FileOutcome> on_text(const std::string& cp437);
    // At the end of a sending run: the files no completion text named.
    std::vector<FileOutcome> unsent(bool completed, const std::string& final_cp437) const;

private:
    std::string full_name(const std::string& shown) const;
    std::string path_on_disk(const std::string& name) const;

    std::vector<std::string> to_send_, sources_;
    std::string directory_;
    std::vector<std::string> done_;
    std::string shown_;  // the name of the latest progress record
};

}  // namespace host
