// spibridge-flash's progress bar and its sizes in words.
#ifndef SPIBRIDGE_FLASH_PROGRESS_H
#define SPIBRIDGE_FLASH_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// A size as people read it: "12 B", "4.0 KiB", "16.0 MiB".
std::string Size(double bytes);

// The size of the terminal on standard error; 80 columns and 24 rows where it cannot be told.
struct TerminalSize {
    int columns = 80;
    int rows = 24;
};
TerminalSize Terminal();

// What the bar shows, as text of at most `columns` - 1 columns (so a terminal never wraps it):
// the label, the bar, the share done, the sizes, the rate and the time left, with the least
// needed parts left out first where they do not fit.
std::string ProgressLine(const std::string &label, uint64_t done, uint64_t total, double rate,
                         double secondsLeft, int columns);

// The bars on standard error: a block of rows, one per part a run drives at once (one row when
// it drives one). Each row's bar is redrawn at most ten times a second and each redraw covers
// what the last one drew there; messages go through Say, which takes the block off the screen
// first so that they stand on lines of their own; the block comes back at the next redraw.
// Calls may come from several threads.

// Makes the block `rows` rows high; before any bar is drawn. False when several bars cannot be
// drawn: the terminal has no more rows than the block, or cannot move its cursor between rows
// (an old Windows console).
bool SetProgressRows(int rows);

// `line` and a line end on `out` (standard output or error), the bars wiped first.
void Say(std::FILE *out, const std::string &line);

// One row's bar: bytes done, rate, time left. Not shown, it only counts; shown, it is wiped
// from its row when it goes.
class Progress {
  public:
    Progress(std::string label, uint64_t total, bool shown, int row = 0);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    // The bytes done so far.
    void Set(uint64_t done);

  private:
    using Clock = std::chrono::steady_clock;
    std::string label_;
    uint64_t total_;
    bool shown_;
    int row_;
    uint64_t done_ = 0;
    Clock::time_point start_;
    Clock::time_point drawn_;
};

#endif  // SPIBRIDGE_FLASH_PROGRESS_H
