#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

// The bar on the screen: one at a time.
Progress *gShown = nullptr;

constexpr int kBarWidth = 24;
constexpr int kSmallestBar = 8;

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

int TerminalColumns() {
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) != 0) {
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 0) {
            return columns;
        }
    }
#else
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
#endif
    return 80;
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

Progress::Progress(std::string label, uint64_t total, bool shown)
    : label_(std::move(label)),
      total_(total),
      shown_(shown),
      start_(Clock::now()),
      drawn_(start_) {}

Progress::~Progress() {
    Wipe();
    if (gShown == this) {
        gShown = nullptr;
    }
}

void Progress::Wipe() {
    if (drawnWidth_ > 0) {
        std::fprintf(stderr, "\r%s\r", std::string(drawnWidth_, ' ').c_str());
        std::fflush(stderr);
        drawnWidth_ = 0;
    }
}

void Progress::Set(uint64_t done) {
    done_ = done;
    const auto now = Clock::now();
    if (!shown_ || now - drawn_ < std::chrono::milliseconds(100)) {
        return;
    }
    drawn_ = now;
    if (gShown != nullptr && gShown != this) {
        gShown->Wipe();
    }
    gShown = this;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
    const double left = rate > 0 && total_ > done_ ? static_cast<double>(total_ - done_) / rate : 0;
    const std::string line = ProgressLine(label_, done_, total_, rate, left, TerminalColumns());
    // Blanks over whatever the last line held beyond this one.
    const size_t cover = drawnWidth_ > line.size() ? drawnWidth_ - line.size() : 0;
    std::fprintf(stderr, "\r%s%s", line.c_str(), std::string(cover, ' ').c_str());
    std::fflush(stderr);
    drawnWidth_ = line.size() + cover;
}

void WipeProgress() {
    if (gShown != nullptr) {
        gShown->Wipe();
    }
}
