#include "host/channel.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "contract/first_call.h"
#include "host/input_buffer.h"
#include "host/report.h"
#include "platform/dosfile.h"
#include "platform/fossil.h"
#include "status/status.h"

namespace host {

size_t CountingLine::read(uint8_t* buf, size_t n) {
    const size_t got = inner_->read(buf, n);
    in_ += got;
    headers_.take(buf, got);
    return got;
}

// Counts what the line accepted, which may be less than n, so bytes offered again later are not
// counted twice.
size_t CountingLine::write(const uint8_t* buf, size_t n) {
    const size_t put = inner_->write(buf, n);
    out_ += put;
    return put;
}

// params_ reads the mode from the member job_, since the argument has been moved from by then.
// This relies on job_ being declared before params_.
Channel::Channel(int number, Job job, std::string registre, const Plugin& plugin,
                 std::shared_ptr<CountingLine> line, uint16_t port, std::string workdir)
    : number_(number), job_(std::move(job)), registre_(std::move(registre)), plugin_(plugin),
      line_(std::move(line)), port_(port), workdir_(std::move(workdir)),
      params_{std::string(1, mode_letter(job_.mode))}, par_(std::make_unique<TPar>()) {}

void Channel::start(bool same_caller) {
    file_bytes_ = file_moved_ = 0;
    begin_command(same_caller);
}

void Channel::start_next_list(std::string registre) {
    registre_ = std::move(registre);
    begin_command(true);
}

void Channel::begin_command(bool same_caller) {
    fill_first_call(*par_, static_cast<uint8_t>(number_), registre_, params_);
    // Attaching empties the port's buffers: not for the same caller.
    if (plugin_.variant() == Variant::shunt && !(same_caller && platform::fossil::line_of(port_) == line_))
        platform::fossil::attach(port_, line_);
    if (!same_caller) input_.clear();
    text_.clear();
    end_text_.clear();
    calls_ = 0;
    last_percent_ = -1;
    running_ = true;
    completed_ = false;
    ++runs_;
    call_plugin();
}

// Compares the state before and after the call. The running byte totals in activity() reveal a
// call that took and gave equal amounts, which the queue sizes alone would miss.
bool Channel::cycle(bool read_line) {
    if (!running_) return false;
    const auto before = activity();
    const std::string text_before = text_;
    par_->Etat_entree = Retour;
    call_plugin(read_line);
    return !running_ || text_ != text_before || activity() != before;
}

std::array<uint64_t, 6> Channel::activity() const {
    const bool shunt = plugin_.variant() == Variant::shunt;
    return {line_->bytes_in(),
            line_->bytes_out(),
            input_.size(),
            output_.size(),
            shunt ? platform::fossil::rx_waiting(port_) : 0,
            shunt ? platform::fossil::tx_waiting(port_) : 0};
}

// Another line may have been attached to the port since, and this channel must then neither pump
// nor detach it.
bool Channel::shunt_owns_port() const {
    return plugin_.variant() == Variant::shunt && platform::fossil::line_of(port_) == line_;
}

void Channel::pump(bool read) {
    if (shunt_owns_port()) platform::fossil::pump(port_, read);
}

bool Channel::wants_write() const {
    if (plugin_.variant() == Variant::shunt) return platform::fossil::tx_waiting(port_) > 0;
    return !output_.empty();
}

// flush() comes first, since only bytes already handed to the line show in its own queue.
bool Channel::output_left() { return flush() && line_->output_queued() == 0; }

void Channel::call_plugin(bool take_line_input) {
    TPar& p = *par_;
    const bool dial = plugin_.variant() == Variant::dial;
    if (dial) {
        if (take_line_input) read_line();
        if (p.Etat_entree != Initial) fill_input_buffer();
    }
    call_entry();
    if (dial) {
        take_output_buffer();
        if (job_.mode == JobMode::hangup && p.Etat_Sortie == Affiche_et_sors && hangup_cr_) output_.push_back('\r');
        flush();
    }
    note_status();
    const status::Call call = status::read_call(p);
    switch (call.exit) {
    case status::Exit::goes_on: break;
    case status::Exit::ended:
        // Only the text of the final call counts: an earlier file of a
        // batch may have been received before this one failed.
        finish(job_.mode == JobMode::hangup || call.event.completes());
        break;
    case status::Exit::unexpected:
        text_ = "unexpected output state " + std::to_string(p.Etat_Sortie);
        changed_ = true;
        finish(false);
    }
}

void Channel::call_entry() {
    TPar& p = *par_;
    const auto entry = [&] {
        const uint64_t read_before = platform::dos::new_bytes_read(), written_before = platform::dos::new_bytes_written();
        if (job_.mode == JobMode::hangup) plugin_.racc(p);
        else plugin_.razu(p);
        ++calls_;
        count_file_bytes(read_before, written_before);
    };
    if (workdir_.empty()) return entry();
    // The host's paths stay relative to its own directory between calls.
    const int back = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (back < 0 || ::chdir(workdir_.c_str()) != 0) {
        if (back >= 0) ::close(back);
        text_ = "cannot enter directory " + workdir_;
        changed_ = true;
        finish(false);
        p.Etat_Sortie = Sors;
        return;
    }
    entry();
    if (::fchdir(back) != 0) std::perror("razu: cannot return to the working directory");
    ::close(back);
}

void Channel::read_line() {
    uint8_t buf[4096];
    // Bound the host's own queue: a peer flooding the line cannot grow it
    // without limit (the plug-in drops old input beyond 8 kB anyway).
    while (input_.size() < 65536) {
        // The limit is tested before each read, so the queue can pass it by almost one buffer:
        // 65535 + 4096 = 69631 bytes at most.
        const size_t got = line_->read(buf, sizeof buf);
        if (got == 0) break;
        input_.insert(input_.end(), buf, buf + got);
    }
}

void Channel::fill_input_buffer() {
    // The call returns the first byte that was not taken; that byte and those after it wait for
    // the next call.
    input_.erase(input_.begin(), host::fill_input_buffer(*par_, input_.begin(), input_.end()));
}

void Channel::take_output_buffer() {
    TPar& p = *par_;
    // The bounded length also covers a buffer filled to its last byte without a terminating zero.
    const size_t n = ::strnlen(p.O_Buffer, sizeof p.O_Buffer);
    output_.insert(output_.end(), p.O_Buffer, p.O_Buffer + n);
    // Emptied at once, or the same output would be sent again if the next call wrote none.
    p.O_Buffer[0] = 0;
}

bool Channel::flush() {
    if (plugin_.variant() == Variant::shunt) {
        pump(false);
        return platform::fossil::tx_waiting(port_) == 0;
    }
    uint8_t buf[4096];
    while (!output_.empty()) {
        const size_t n = std::min(output_.size(), sizeof buf);
        // A deque is not contiguous in memory, so each run is copied before the write.
        std::copy(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(n), buf);
        const size_t put = line_->write(buf, n);
        output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(put));
        // A short write means the line has no more room now; the rest stays queued in order for a
        // later flush.
        if (put < n) break;
    }
    return output_.empty();
}

void Channel::note_status() {
    const std::string now = par_->RegistreA.str();
    // The dial variant empties register A on most calls; the line-shunt
    // variant may leave the name the host passed. Neither is a status.
    if (now.empty() || now == text_ || (text_.empty() && now == registre_)) return;
    text_ = now;
    changed_ = true;
    if (const status::Event e = status::read_status(now); e.kind == status::Kind::progress) last_percent_ = e.percent;
}

// The host calls one channel at a time, so what the files moved during a
// call is that channel's.
void Channel::count_file_bytes(uint64_t read_before, uint64_t written_before) {
    const uint64_t got = platform::dos::new_bytes_read() - read_before;
    const uint64_t put = platform::dos::new_bytes_written() - written_before;
    file_moved_ += got + put;
    file_bytes_ += job_.mode == JobMode::receive ? put : got;
}

// Sets changed_ even when the text stays the same, so the end itself is reported. The host's end
// text yields to the plug-in's when the transfer completed.
void Channel::finish(bool completed) {
    running_ = false;
    completed_ = completed;
    changed_ = true;
    if (!completed && !end_text_.empty()) text_ = end_text_;
}

// Does nothing once the command has ended, which keeps the first result. An empty text leaves the
// one from set_end_text() in force.
void Channel::end_by_host(const std::string& text) {
    if (!running_) return;
    if (!text.empty()) end_text_ = text;
    finish(false);
    release_port();
}

void Channel::give_up(const std::string& text) {
    running_ = false;
    file_bytes_ = file_moved_ = 0;
    last_percent_ = -1;
    text_ = text;
    completed_ = false;
    changed_ = true;
}

void Channel::release_port() {
    if (shunt_owns_port()) platform::fossil::detach(port_);
}

// Reading clears the flag, so several changes between two calls are reported as one.
bool Channel::take_status_change() {
    const bool c = changed_;
    changed_ = false;
    return c;
}

}  // namespace host
