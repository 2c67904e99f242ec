// spibridge-flash's progress bar and its sizes in words.
#ifndef SPIBRIDGE_FLASH_PROGRESS_H
#define SPIBRIDGE_FLASH_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <string>

// A size as people read it: "12 B", "4.0 KiB", "16.0 MiB".
std::string Size(double bytes);

// A bar on standard error, redrawn at most ten times a second: bytes done, rate, time left.
// Not shown, it only counts; shown, it is wiped when it goes.
class Progress {
  public:
    Progress(std::string label, uint64_t total, bool shown);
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
    uint64_t done_ = 0;
    Clock::time_point start_;
    Clock::time_point drawn_;
    bool drew_ = false;
};

#endif  // SPIBRIDGE_FLASH_PROGRESS_H
