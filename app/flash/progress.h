// spibridge-flash's progress bar and its sizes in words.
#ifndef SPIBRIDGE_FLASH_PROGRESS_H
#define SPIBRIDGE_FLASH_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// A size as people read it: "12 B", "4.0 KiB", "16.0 MiB".
std::string Size(double bytes);

// The width of the terminal on standard error, in columns; 80 when it cannot be told.
int TerminalColumns();

// What the bar shows, as text of at most `columns` - 1 columns (so a terminal never wraps it):
// the label, the bar, the share done, the sizes, the rate and the time left, with the least
// needed parts left out first where they do not fit.
std::string ProgressLine(const std::string &label, uint64_t done, uint64_t total, double rate,
                         double secondsLeft, int columns);

// A bar on standard error, redrawn at most ten times a second: bytes done, rate, time left.
// Each redraw covers what the last one drew; not shown, it only counts; shown, it is wiped when
// it goes, and by WipeProgress() before a message takes the line.
class Progress {
  public:
    Progress(std::string label, uint64_t total, bool shown);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    // The bytes done so far.
    void Set(uint64_t done);
    // Clears the line the bar drew; the next Set draws it again.
    void Wipe();

  private:
    using Clock = std::chrono::steady_clock;
    std::string label_;
    uint64_t total_;
    bool shown_;
    uint64_t done_ = 0;
    Clock::time_point start_;
    Clock::time_point drawn_;
    size_t drawnWidth_ = 0;  // columns the line on the screen holds, 0 when wiped
};

// Wipes the bar on the screen, if one is, so the line that follows stands on a line of its
// own.
void WipeProgress();

#endif  // SPIBRIDGE_FLASH_PROGRESS_H
