// One part of a spibridge-flash run: the flash on one channel and what the command does to it,
// with its messages, its bar and its summary. A run drives one part, or several at once, each
// from a thread of its own; then every line of a part begins with its name.
#ifndef SPIBRIDGE_FLASH_PROGRAMMER_H
#define SPIBRIDGE_FLASH_PROGRAMMER_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "options.h"
#include "spibridge.h"
#include "spiflash.h"

// How a part is told apart from the others of its run.
struct PartName {
    std::string prefix;    // before each of its lines: "" alone, "channel 1 (FL02): " among several
    std::string label;     // before its bar's phase: "" alone, "channel 1 " among several
    std::string key;       // its serial number fit for a file name: "FL02"
    bool several = false;  // whether the run drives other parts beside it
    int row = 0;           // its bar's row
};

// "<program>: <what>" on standard error, the bars wiped first; returns 1.
int Error(const std::string &what);

// The exit status of a stopped run: the signal's, or 1 for a stop no signal asked for.
int Interrupted();

// FILE's bytes, for a part of `chipSize` bytes from `offset`: a regular file checked before a
// byte of it is read, or standard input refused as soon as it holds more than the part takes.
// 0, or the exit status after the line that says why.
int LoadImage(const Options &options, uint64_t chipSize, uint64_t offset,
              std::vector<uint8_t> *data);

class ProgressView;

class Programmer {
  public:
    Programmer(const Options &options, DeviceHandle handle, PartName name, bool barsShown);
    ~Programmer();
    Programmer(const Programmer &) = delete;
    Programmer &operator=(const Programmer &) = delete;

    // Identifies the part. 0, or the exit status after the message.
    int Open();
    const FlashInfo &info() const { return info_; }

    // The command, with FILE's bytes for write and verify. 0, or the exit status after the
    // message. Safe beside other parts' runs on other threads.
    int Run(const std::vector<uint8_t> &image);

  private:
    int Error(const std::string &what);
    void Print(const std::string &line);
    std::string IdText() const;
    int EngineError(StatusCode status);
    int RunId();
    int RunUnprotect();
    int TooLarge(uint64_t size, uint64_t offset);
    void Summary(const char *what, uint64_t bytes, uint64_t address, const std::string &extra);
    int RunRead();
    int RunVerify(const std::vector<uint8_t> &data);
    int RunErase();
    int RunWrite(const std::vector<uint8_t> &data);

    struct CloseFlash {
        void operator()(SpiFlash *flash) const { Flash_Close(flash); }
    };
    using Clock = std::chrono::steady_clock;
    const Options &options_;
    DeviceHandle handle_;
    PartName name_;
    std::unique_ptr<ProgressView> view_;
    std::unique_ptr<SpiFlash, CloseFlash> flash_;
    FlashInfo info_{};
    Clock::time_point start_ = Clock::now();
};

#endif  // SPIBRIDGE_FLASH_PROGRAMMER_H
