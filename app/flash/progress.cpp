#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

constexpr int kBarWidth = 24;
constexpr int kSmallestBar = 8;

// The block of bars on the screen. While it is there the cursor rests on its last row; taken
// off, the cursor is at the start of its first row, where the next line goes.
struct Screen {
    std::mutex lock;
    std::vector<std::string> rows = {""};  // what each row shows; "" for none
    std::vector<size_t> widths = {0};      // the columns each row holds on the screen
    std::vector<const Progress *> owners = {nullptr};
    bool onScreen = false;
};

Screen &TheScreen() {
    static Screen screen;
    return screen;
}

std::string Up(size_t rows) {
    return rows == 0 ? "" : "\x1b[" + std::to_string(rows) + "A";
}

std::string Down(size_t rows) {
    return rows == 0 ? "" : "\x1b[" + std::to_string(rows) + "B";
}

void Emit(const std::string &bytes) {
    std::fputs(bytes.c_str(), stderr);
    std::fflush(stderr);
}

// Blanks every row, last first, and leaves the cursor at the start of the first. With the
// screen's lock held, as all below.
void TakeOff(Screen &screen) {
    if (!screen.onScreen) {
        return;
    }
    std::string bytes;
    for (size_t row = screen.rows.size(); row-- > 0;) {
        if (screen.widths[row] > 0) {
            bytes += "\r" + std::string(screen.widths[row], ' ') + "\r";
            screen.widths[row] = 0;
        }
        if (row > 0) {
            bytes += Up(1);
        }
    }
    Emit(bytes);
    screen.onScreen = false;
}

// Shows what `row` now holds: the whole block when it is off the screen, else that row, each
// redraw blanking what the last one left beyond it.
void Draw(Screen &screen, size_t row) {
    const size_t last = screen.rows.size() - 1;
    std::string bytes;
    if (!screen.onScreen) {
        for (size_t r = 0; r <= last; ++r) {
            bytes += "\r" + screen.rows[r] + (r < last ? "\n" : "");
            screen.widths[r] = screen.rows[r].size();
        }
        screen.onScreen = true;
    } else {
        const std::string &text = screen.rows[row];
        const size_t cover =
            screen.widths[row] > text.size() ? screen.widths[row] - text.size() : 0;
        bytes = Up(last - row) + "\r" + text + std::string(cover, ' ') + Down(last - row);
        screen.widths[row] = text.size() + cover;
    }
    Emit(bytes);
}

// Blanks `row`; the block goes off the screen once no row shows anything.
void Clear(Screen &screen, size_t row) {
    screen.rows[row].clear();
    screen.owners[row] = nullptr;
    if (!screen.onScreen) {
        return;
    }
    if (std::all_of(screen.rows.begin(), screen.rows.end(),
                    [](const std::string &text) { return text.empty(); })) {
        TakeOff(screen);
        return;
    }
    const size_t up = screen.rows.size() - 1 - row;
    Emit(Up(up) + "\r" + std::string(screen.widths[row], ' ') + "\r" + Down(up));
    screen.widths[row] = 0;
}

}  // namespace

std::string Size(double bytes) {
    char text[32];
    if (bytes >= 1 << 20) {
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1 << 20));
    } else if (bytes >= 1 << 10) {
        std::snprintf(text, sizeof text, "%.1f KiB", bytes / (1 << 10));
    } else {
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    }
    return text;
}

TerminalSize Terminal() {
    TerminalSize terminal;
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) != 0) {
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
        terminal.columns = columns > 0 ? columns : terminal.columns;
        terminal.rows = rows > 0 ? rows : terminal.rows;
    }
#else
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) {
        terminal.columns = size.ws_col > 0 ? size.ws_col : terminal.columns;
        terminal.rows = size.ws_row > 0 ? size.ws_row : terminal.rows;
    }
#endif
    return terminal;
}

std::string ProgressLine(const std::string &label, uint64_t done, uint64_t total, double rate,
                         double secondsLeft, int columns) {
    const size_t room = columns > 1 ? static_cast<size_t>(columns - 1) : 0;
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%",
                  total > 0 ? static_cast<int>(100 * done / total) : 100);
    char left[32];
    std::snprintf(left, sizeof left, "%d:%02d left", static_cast<int>(secondsLeft) / 60,
                  static_cast<int>(secondsLeft) % 60);
    const std::string sizes =
        Size(static_cast<double>(done)) + " of " + Size(static_cast<double>(total));
    const std::string speed = Size(rate) + "/s";
    // The parts after the bar, the least needed last: each try drops one more.
    const std::vector<std::vector<std::string>> tries = {
        {percent, sizes, speed, left}, {percent, sizes, left}, {percent, left}, {percent}};
    for (const std::vector<std::string> &parts : tries) {
        std::string tail;
        for (const std::string &part : parts) {
            tail += (tail.empty() ? " " : "  ") + part;
        }
        const size_t fixed = label.size() + 3 + tail.size();  // "label [" + "]" + tail
        if (fixed + kSmallestBar > room) {
            continue;
        }
        const int width = static_cast<int>(std::min<size_t>(kBarWidth, room - fixed));
        const int filled =
            total > 0 ? static_cast<int>(static_cast<uint64_t>(width) * done / total) : width;
        return label + " [" + std::string(static_cast<size_t>(filled), '#') +
               std::string(static_cast<size_t>(width - filled), '.') + "]" + tail;
    }
    return (label + " " + percent).substr(0, room);
}

bool SetProgressRows(int rows) {
    // A block as high as the terminal would scroll its first rows away, where the cursor
    // cannot go back to them.
    if (rows > 1 && rows >= Terminal().rows) {
        return false;
    }
#ifdef _WIN32
    // Moving between rows takes the console's escape sequences, off by default.
    if (rows > 1) {
        const HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
        DWORD mode = 0;
        if (GetConsoleMode(console, &mode) == 0 ||
            SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0) {
            return false;
        }
    }
#endif
    Screen &screen = TheScreen();
    const std::lock_guard<std::mutex> hold(screen.lock);
    const auto size = static_cast<size_t>(std::max(rows, 1));
    screen.rows.assign(size, "");
    screen.widths.assign(size, 0);
    screen.owners.assign(size, nullptr);
    return true;
}

void Say(std::FILE *out, const std::string &line) {
    Screen &screen = TheScreen();
    const std::lock_guard<std::mutex> hold(screen.lock);
    TakeOff(screen);
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
}

Progress::Progress(std::string label, uint64_t total, bool shown, int row)
    : label_(std::move(label)),
      total_(total),
      shown_(shown),
      row_(row),
      start_(Clock::now()),
      drawn_(start_) {}

Progress::~Progress() {
    Screen &screen = TheScreen();
    const std::lock_guard<std::mutex> hold(screen.lock);
    const auto row = static_cast<size_t>(row_);
    if (row < screen.owners.size() && screen.owners[row] == this) {
        Clear(screen, row);
    }
}

void Progress::Set(uint64_t done) {
    done_ = done;
    const auto now = Clock::now();
    if (!shown_ || now - drawn_ < std::chrono::milliseconds(100)) {
        return;
    }
    drawn_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
    const double left = rate > 0 && total_ > done_ ? static_cast<double>(total_ - done_) / rate : 0;
    std::string line = ProgressLine(label_, done_, total_, rate, left, Terminal().columns);
    Screen &screen = TheScreen();
    const std::lock_guard<std::mutex> hold(screen.lock);
    const auto row = static_cast<size_t>(row_);
    if (row >= screen.rows.size()) {
        return;
    }
    screen.rows[row] = std::move(line);
    screen.owners[row] = this;
    Draw(screen, row);
}
