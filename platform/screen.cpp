/*
 * Keeps one grid of cells, a cursor and a change counter in a single mutex-guarded state.
 * service() moves the cursor, or reads and writes at it, while cell() and put() address cells
 * directly and leave it alone. The methods of State take no lock and rely on the caller holding
 * it. The cursor stays inside the grid at all times, which lets service() and teletype() index the
 * cells without a check.
 */
#include "platform/screen.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace platform::screen {
namespace {

constexpr uint8_t blank = ' ';
constexpr uint8_t normal_attr = 0x07;

struct State {
    State() { clear_cells(); }

    void clear_cells() {
        for (auto& row : cells) row.fill(Cell{blank, normal_attr});
        row = col = 0;
        ++changes;
    }

    void set_char(int r, int c, uint8_t ch) {
        Cell& cell = cells[r][c];
        // Writing the same character again leaves the counter alone, so it causes no redraw.
        if (cell.ch == ch) return;
        cell.ch = ch;
        ++changes;
    }

    void scroll_up() {
        // Rows 1 to 24 move to 0 to 23 and the old top row is lost. The whole scroll counts as one
        // change.
        std::move(cells.begin() + 1, cells.end(), cells.begin());
        cells.back().fill(Cell{blank, normal_attr});
        ++changes;
    }

    void next_row() {
        if (row + 1 < rows)
            ++row;
        else
            scroll_up();
    }

    void teletype(uint8_t ch) {
        switch (ch) {
            case '\r': col = 0; return;
            // A line feed keeps the column; returning to column 0 takes a carriage return.
            case '\n': next_row(); return;
            case '\b': col = std::max(0, col - 1); return;
            case 0x07: return;  // bell: no speaker here
            default: break;
        }
        set_char(row, col, ch);
        // The wrap happens at once, not at the next character: writing in column 79 of the bottom
        // row scrolls the screen straight away.
        if (++col == cols) {
            col = 0;
            next_row();
        }
    }

    std::mutex lock;
    std::array<std::array<Cell, cols>, rows> cells{};
    int row = 0, col = 0;
    uint64_t changes = 0;
};

State& state() {
    static State& s = *new State;
    return s;
}

bool inside(int r, int c) { return r >= 0 && r < rows && c >= 0 && c < cols; }

}  // namespace

Cell cell(int row, int col) {
    State& s = state();
    std::lock_guard guard(s.lock);
    return inside(row, col) ? s.cells[row][col] : Cell{blank, normal_attr};
}

void put(int row, int col, uint8_t ch) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (inside(row, col)) s.set_char(row, col, ch);
}

uint64_t change_count() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.changes;
}

void clear() {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.clear_cells();
}

// Only page 0 exists; calls for other pages change nothing.
void service(Regs& r) {
    State& s = state();
    std::lock_guard guard(s.lock);
    const bool page0 = r.bh() == 0;
    switch (r.ah()) {
        case 0x02:
            // A position outside the grid is ignored and the cursor stays put, which keeps later
            // cell accesses in range.
            if (page0 && inside(r.dh(), r.dl())) {
                s.row = r.dh();
                s.col = r.dl();
            }
            break;
        case 0x03:
            r.set_dh(static_cast<uint8_t>(s.row));
            r.set_dl(static_cast<uint8_t>(s.col));
            r.cx = 0x0607;  // underline cursor shape
            break;
        case 0x08:
            r.set_al(s.cells[s.row][s.col].ch);
            r.set_ah(s.cells[s.row][s.col].attr);
            break;
        case 0x0E: s.teletype(r.al()); break;
        case 0x0F:
            r.ax = 0x5003;  // 80 columns, text mode 3
            r.set_bh(0);
            break;
        default: break;
    }
}

}  // namespace platform::screen
