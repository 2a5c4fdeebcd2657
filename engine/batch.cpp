// Batch sending: the list file names the files and their directories; the
// files that exist are handed out one at a time.
#include <array>

#include "engine/steps.h"
#include "engine/steps_util.h"

namespace engine {

using namespace protocol;

namespace dos = platform::dos;

namespace {

constexpr size_t max_counted_lines = 24;
constexpr size_t max_line_read = 255;
constexpr size_t max_path = 80;
constexpr char end_of_text = 0x1A;  // DOS editors may end a text file with it

using CountedLines = std::array<std::string, max_counted_lines>;

// Collects the counted lines of a list file; false when it cannot be read
// or counts too many lines.
class ListReader {
public:
    explicit ListReader(CountedLines& lines) : lines_(lines) {}

    bool feed(const char* data, size_t n) {
        for (size_t i = 0; i < n && !ended_; ++i) {
            const char ch = data[i];
            if (ch == end_of_text) {
                ended_ = true;
            } else if (ch == '\r' || ch == '\n') {
                if (!end_line()) return false;
            } else if (line_.size() < max_line_read) {
                line_ += ch;
            }
        }
        return true;
    }

    bool finish() { return end_line(); }
    size_t count() const { return count_; }

private:
    bool end_line() {
        std::string line = std::move(line_);
        line_.clear();
        if (!voirlign(line)) return true;
        if (++count_ > max_counted_lines) return false;
        lines_[count_ - 1] = trst(line).substr(0, max_path);
        return true;
    }

    CountedLines& lines_;
    std::string line_;
    size_t count_ = 0;
    bool ended_ = false;
};

bool read_list(const FileHandle& list, CountedLines& lines, size_t& count) {
    dos::Handle h = dos::no_handle;
    if (dos::open(list.name, dos::OpenMode::read, h) != dos::ok) return false;
    ListReader reader(lines);
    std::array<char, 512> chunk;
    bool good = true;
    for (;;) {
        size_t got = 0;
        if (dos::read(h, chunk.data(), chunk.size(), got) != dos::ok) {
            good = false;
            break;
        }
        if (got == 0) break;
        if (!reader.feed(chunk.data(), got)) {
            good = false;
            break;
        }
    }
    good = good && reader.finish();
    if (dos::close(h) != dos::ok) good = false;
    count = reader.count();
    return good;
}

void free_list(Variable& v) {
    while (v.Ptelfic != nullptr) {
        engine::telelist* next = v.Ptelfic->p;
        delete v.Ptelfic;
        v.Ptelfic = next;
    }
}

// Pairs each name with its directory and keeps the files that exist, in
// the order of the list. Returns the number kept.
uint8_t build_list(Ctx& c, CountedLines& lines, size_t count) {
    Variable& v = c.v;
    const size_t m = count / 2;
    for (size_t k = m + 1; k < count; ++k) {
        if (lines[k].empty() || lines[k].back() != '\\') lines[k] = (lines[k] + '\\').substr(0, max_path);
    }
    for (size_t i = 0; i < m; ++i) lines[i] = (lines[m + 1 + i] + lines[i]).substr(0, max_path);
    free_list(v);
    uint8_t kept = 0;
    for (size_t i = m; i-- > 0;) {
        filenom(v.fichier, lines[i]);
        if (!filexist(v.fichier)) continue;
        v.Ptelfic = new engine::telelist{lines[i], v.Ptelfic};
        ++kept;
    }
    return kept;
}

}  // namespace

uint8_t EMLOT(Ctx& c) {
    Variable& v = c.v;
    if (v.nbfic != 255) {
        engine::telelist* node = v.Ptelfic;
        if (node == nullptr) return 0;
        close_quietly(v.fichier);
        filenom(v.fichier, node->telNam);
        v.Ptelfic = node->p;
        delete node;
        return 2;
    }
    CountedLines lines;
    size_t count = 0;
    if (!read_list(v.ficlot, lines, count) || count % 2 == 0) return 0;
    const uint8_t kept = build_list(c, lines, count);
    v.nbfic = v.nufic = kept;
    return kept > 0 ? 1 : 0;
}

}  // namespace engine
