// One channel as the host drives it: its parameter record, its line and
// the plug-in command running on it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "contract/tpar.h"
#include "host/config.h"
#include "host/outcome.h"
#include "host/plugin.h"
#include "platform/line.h"

namespace host {

// Counts the bytes a line carries each way, for the progress display, and
// notes the name of each file header that comes in.
class CountingLine : public platform::Line {
public:
    explicit CountingLine(std::shared_ptr<platform::Line> inner) : inner_(std::move(inner)) {}
    // Puts another line behind the counts (an outgoing line once connected).
    void set_inner(std::shared_ptr<platform::Line> inner) { inner_ = std::move(inner); }
    size_t read(uint8_t* buf, size_t n) override;
    size_t write(const uint8_t* buf, size_t n) override;
    bool carrier() const override { return inner_->carrier(); }
    void hangup() override { inner_->hangup(); }
    void turn_away_callers() override { inner_->turn_away_callers(); }
    int turn_away_fd() const override { return inner_->turn_away_fd(); }
    bool hangup_done() override { return inner_->hangup_done(); }
    int fd() const override { return inner_->fd(); }
    int write_fd() const override { return inner_->write_fd(); }
    size_t output_queued() const override { return inner_->output_queued(); }
    bool awaiting_caller() const override { return inner_->awaiting_caller(); }
    void answer() override { inner_->answer(); }
    uint64_t callers_taken() const override { return inner_->callers_taken(); }
    bool moves_in_calls() const override { return inner_->moves_in_calls(); }
    uint32_t chars_per_second() const override { return inner_->chars_per_second(); }
    std::string describe() const override { return inner_->describe(); }
    uint64_t bytes_in() const { return in_; }
    uint64_t bytes_out() const { return out_; }
    // The name the latest file header that came in gave (code page 437).
    const std::string& announced_name() const { return headers_.latest(); }

private:
    std::shared_ptr<platform::Line> inner_;
    HeaderWatch headers_;
    uint64_t in_ = 0, out_ = 0;
};

class Channel {
public:
    // registre: the register A text of the command (code page 437).
    // workdir: the directory the plug-in's calls run in ("" = the host's
    // own); the dial variant receives into its current directory.
    Channel(int number, Job job, std::string registre, const Plugin& plugin,
            std::shared_ptr<CountingLine> line, uint16_t port, std::string workdir = {});

    // The command's parameters as the plug-in reads them on the first
    // call; by default the job's mode letter alone.
    void set_parameters(std::vector<std::string> params) { params_ = std::move(params); }
    // The register A text and the directory of the calls, for a job
    // readied after the channel was made.
    void set_files(std::string registre, std::string workdir) {
        registre_ = std::move(registre);
        workdir_ = std::move(workdir);
    }
    // Starts (or restarts) the command: the call with Etat_entree Initial.
    // same_caller: the line's caller stays, and what it sent is kept.
    void start(bool same_caller = false);
    // Starts the command again on the same caller with another register
    // A (the next list of a batch); the file byte counts run on.
    void start_next_list(std::string registre);
    // Stops calling the plug-in for a command that has done nothing yet.
    void abandon() { running_ = false; }
    // A command the plug-in ended well but that left work undone.
    void mark_incomplete() { completed_ = false; }
    // One host cycle: input to the plug-in, one call, its output to the
    // line. True when the call moved something (took input, gave output,
    // changed its status or ended): then the next may move more at once.
    // Without read_line, the dial variant takes nothing new from the line
    // (the host gathers a slow line's bytes there meanwhile).
    bool cycle(bool read_line = true);
    // Moves bytes between the line and the channel's FOSSIL rings (line
    // shunt; without `read`, output only); nothing for the dial variant,
    // which reads in cycle().
    void pump(bool read = true);
    // Sends what is still queued for the line; true when nothing is left.
    bool flush();
    // flush(), and true once what was sent has also left the machine.
    bool output_left();
    // Drops the line's caller (between runs of a repeated job); the line
    // reports through hangup_done() when the hang-up is over.
    void hang_up() { line_->hangup(); }
    // The host ends the command itself (the plug-in is not called again):
    // the transfer did not complete; its final text is the one given, or
    // that of set_end_text().
    void end_by_host(const std::string& text = {});
    // The command is given up before its first call (no caller came): it
    // did not complete, and its final text is the one given.
    void give_up(const std::string& text);
    // The command is being ended for the host's reason (a dropped line,
    // no progress): when it ends without completing, its final text is
    // this one rather than the plug-in's.
    void set_end_text(const std::string& text) { end_text_ = text; }
    // After "ATH0" of a hang-up command, a carriage return (the setting of
    // most modems), unless switched off.
    void set_hangup_cr(bool on) { hangup_cr_ = on; }
    bool hang_up_done() { return line_->hangup_done(); }
    // Takes the line off its FOSSIL port once the command is over, so the
    // driver reads nothing more from it (start() attaches it again).
    void release_port();

    int number() const { return number_; }
    const Job& job() const { return job_; }
    const std::string& registre() const { return registre_; }
    bool running() const { return running_; }
    // No command has run yet, nor been given up: the line waits for its caller.
    bool waiting() const { return !running_ && runs_ == 0 && text_.empty(); }
    bool completed() const { return completed_; }
    // Latest status text (code page 437); after the end, the final text.
    const std::string& text() const { return text_; }
    // True once after each change of the status text.
    bool take_status_change();
    // Output waits for room on the line (host queue or FOSSIL ring).
    bool wants_write() const;
    const CountingLine& line() const { return *line_; }
    CountingLine& line() { return *line_; }
    // File bytes the plug-in has read (sending) or written (receiving) in
    // this command's calls, and every file byte it moved either way; a
    // block read or written again (sent again) counts once, so these are
    // the transfer's progress, never its repeats or its line's bytes.
    uint64_t file_bytes() const { return file_bytes_; }
    uint64_t file_bytes_moved() const { return file_moved_; }
    // The percent of this command's latest progress record (line shunt),
    // -1 before any: how far a transfer that did not end got.
    int last_percent() const { return last_percent_; }
    uint16_t port() const { return port_; }
    int runs() const { return runs_; }
    // Calls of the plug-in's entry in this command.
    uint64_t calls() const { return calls_; }

private:
    // What a call may change: line bytes both ways, the host's queues,
    // the FOSSIL rings.
    std::array<uint64_t, 6> activity() const;
    bool shunt_owns_port() const;
    void begin_command(bool same_caller);
    void call_plugin(bool read_line = true);
    void call_entry();
    void fill_input_buffer();
    void take_output_buffer();
    void read_line();
    void note_status();
    void finish(bool completed);
    void count_file_bytes(uint64_t read_before, uint64_t written_before);

    int number_;
    Job job_;
    std::string registre_;
    const Plugin& plugin_;
    std::shared_ptr<CountingLine> line_;
    uint16_t port_;
    std::string workdir_;
    std::vector<std::string> params_;
    std::unique_ptr<TPar> par_;
    std::deque<uint8_t> input_, output_;
    std::string text_;
    std::string end_text_;
    bool hangup_cr_ = true;
    uint64_t file_bytes_ = 0, file_moved_ = 0;
    uint64_t calls_ = 0;
    int last_percent_ = -1;
    bool changed_ = false;
    bool running_ = false;
    bool completed_ = false;
    int runs_ = 0;
};

}  // namespace host
