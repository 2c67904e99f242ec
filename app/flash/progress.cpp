#include "progress.h"

#include <cstdio>
#include <utility>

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

Progress::Progress(std::string label, uint64_t total, bool shown)
    : label_(std::move(label)),
      total_(total),
      shown_(shown),
      start_(Clock::now()),
      drawn_(start_) {}

Progress::~Progress() {
    if (shown_ && drew_) {
        std::fprintf(stderr, "\r%*s\r", 79, "");
    }
}

void Progress::Set(uint64_t done) {
    done_ = done;
    const auto now = Clock::now();
    if (!shown_ || now - drawn_ < std::chrono::milliseconds(100)) {
        return;
    }
    drawn_ = now;
    drew_ = true;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
    const double left = rate > 0 ? static_cast<double>(total_ - done_) / rate : 0;
    const int width = 24;
    const int filled = total_ > 0 ? static_cast<int>(width * done_ / total_) : width;
    std::fprintf(stderr, "\r%-9s [%s%s] %3d%% %s of %s  %s/s  %d:%02d left ", label_.c_str(),
                 std::string(static_cast<size_t>(filled), '#').c_str(),
                 std::string(static_cast<size_t>(width - filled), '.').c_str(),
                 total_ > 0 ? static_cast<int>(100 * done_ / total_) : 100,
                 Size(static_cast<double>(done_)).c_str(),
                 Size(static_cast<double>(total_)).c_str(), Size(rate).c_str(),
                 static_cast<int>(left) / 60, static_cast<int>(left) % 60);
    std::fflush(stderr);
}
