// The state of one chip interface as a host sees it through the driver: the driver settings
// recorded for it, the chip's bit mode, and the data path between host and chip.
//
// The data path is these methods and nothing else: write() carries host bytes to the chip,
// deliverToHost() carries the chip's answers back, queued() and read() are the host's side of
// them, and reset(), purge(), setBitMode() and setLatencyTimer() act on what is in flight. In
// reset bit mode written bytes leave as serial data and nothing answers; in engine mode they go
// to the chip (chip/chip.h), whose serial engine is wired to the interface's SPI bus and whose
// answers travel back through its host link. This is where the driver's words (bit-mode and
// purge codes, device types) become the chip's.
//
// Thread safety: every method locks the channel, so a read may wait without holding anything
// the simulator's other handles need.
#ifndef USBBRIDGE_SIM_DRIVER_CHANNEL_H
#define USBBRIDGE_SIM_DRIVER_CHANNEL_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/sim_time.h"
#include "chip/chip.h"
#include "driver/config.h"
#include "driver/usb_link.h"
#include "output/vcd_writer.h"
#include "usbbridge.h"

// Driver and chip settings as the host last set them, for tests to inspect.
struct ChannelSettings {
    // Driver side: start afresh at every open.
    uint32_t inTransferSize = 4096;
    uint32_t outTransferSize = 4096;
    uint8_t eventChar = 0;
    uint8_t eventEnable = 0;
    uint8_t errorChar = 0;
    uint8_t errorEnable = 0;
    // Until the host sets them, reads and writes wait without a limit (ended after the
    // simulator's own long limit); a timeout set to 0 does not wait.
    bool timeoutsSet = false;
    uint32_t readTimeoutMs = 0;
    uint32_t writeTimeoutMs = 0;
    // Chip side: kept while the chip is powered, across close and open.
    uint8_t latencyMs = 16;
    uint8_t bitMask = 0;
    uint8_t bitMode = UB_BITMODE_RESET;
    // What the host did to the data path.
    uint32_t lastPurgeMask = 0;
    uint32_t purges = 0;
    uint32_t resets = 0;
};

// The driver's receive buffer: answers the chip has sent and the host has not read. When it is
// full the chip keeps what it makes, and then stalls.
constexpr size_t kDriverReceiveBufferBytes = 65536;

// What a read or write moved, and whether its unlimited wait (before any timeouts were set) ran
// out at the simulator's limit.
struct Moved {
    size_t bytes = 0;
    bool waitEnded = false;
};

class Channel {
  public:
    // An interface with a serial engine gets its engine, host link and SPI bus with the
    // devices `config` names; any other only carries serial data.
    // `unlimitedWait`: how long a wait without a limit lasts here.
    Channel(const DeviceConfig &config, bool hasEngine, Timing timing,
            std::chrono::milliseconds unlimitedWait = kUnlimitedWait);
    ~Channel();

    // A new handle on the channel: the driver's per-handle state starts afresh.
    void open();
    // The handle goes away; a read waiting on it returns what it has.
    void close();

    // Driver settings that only need recording.
    void setUsbParameters(uint32_t inTransferSize, uint32_t outTransferSize);
    void setChars(uint8_t eventChar, uint8_t eventEnable, uint8_t errorChar, uint8_t errorEnable);
    void setTimeouts(uint32_t readTimeoutMs, uint32_t writeTimeoutMs);

    // --- Data path ---
    // In real timing the data path costs what the USB link costs (driver/usb_link.h): a write
    // lasts at least as long as the link takes to carry its bytes (the chip runs them from the
    // start), and a read that has to wait for answers returns a link transfer after they came.
    //
    // Host to chip; returns the count the chip took. In engine mode the chip's command buffer
    // takes bytes only as the engine makes room, so a write lasts until the engine has room for
    // its last byte; one that cannot finish within the write timeout returns then, with the
    // count taken. An engine stalled on a full answer path takes nothing until a read (from
    // another thread) makes room; instant timing never waits for that. `commands`, when given,
    // receives the engine's description of each command that the bytes completed.
    Moved write(const uint8_t *data, size_t n, std::vector<std::string> *commands = nullptr);
    // Bytes that have reached the host and wait to be read.
    size_t queued() const;
    // Takes up to n bytes, waiting (real timing) up to the read timeout for all n to arrive,
    // taking them as they come. With an engine the wait sleeps until the host link's next
    // arrival, never holding the channel meanwhile; a write that produces answers, or a close,
    // wakes it early.
    Moved read(uint8_t *out, size_t n);
    // Chip to host: answers reach the host's queue and wake a waiting read.
    void deliverToHost(const uint8_t *data, size_t n);
    // Device reset: everything in flight either way is dropped; settings stay.
    void reset();
    // UB_PURGE_RX drops what waits for the host, UB_PURGE_TX what the chip has not yet taken.
    void purge(uint32_t mask);
    // Bit mode change: the data path starts empty in the new mode.
    void setBitMode(uint8_t mask, uint8_t mode);
    void setLatencyTimer(uint8_t latencyMs);

    // Records the lines of the SPI bus from now on into a new scope of `writer` named `name`,
    // starting from their present levels; nothing for a channel without an engine.
    void traceWaveform(VcdWriter &writer, const std::string &name);

    // --- For tests ---
    ChannelSettings settings() const;
    bool hasEngine() const { return hasEngine_; }
    // Whether written bytes go to the serial engine (engine mode on an interface that has one).
    bool engineEnabled() const;
    // Every byte that left the chip as serial data, oldest first.
    std::vector<uint8_t> serialOutput() const;
    // When the engine is in the middle of a command, the writes since it was last between
    // commands; empty otherwise.
    std::vector<uint8_t> engineInput() const;
    // What the devices on the channel's bus keep in files, written now; false, with the reason,
    // when a write fails (the old files stay whole).
    bool save(std::string &error);
    // The chip's clock rate in Hz as the engine is programmed (0 without an engine).
    double clockHz() const;
    // Simulated time of the channel's bus in nanoseconds (0 without an engine).
    SimTime simTime() const;
    // Reads now waiting for bytes to arrive.
    int waitingReads() const;

  private:
    // The wait a call may make: the timeout set, or the unlimited wait before any was.
    std::chrono::milliseconds waitLimit(uint32_t timeoutMs) const;
    bool engineEnabledLocked() const;
    void clearHostQueue();
    void clearChipInput();

    const bool hasEngine_;
    std::unique_ptr<Chip> chip_;  // only on an interface with a serial engine
    const Timing timing_;
    const std::chrono::milliseconds unlimitedWait_;
    const UsbLinkCost usb_;
    const size_t packetPayload_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    ChannelSettings settings_;
    std::deque<uint8_t> toHost_;  // without an engine; with one the host link holds the queue
    std::vector<uint8_t> serialOutput_;
    uint64_t openCount_ = 0;  // a waiting read ends when its handle's open is over
    bool isOpen_ = false;
    int waitingReads_ = 0;
};

#endif  // USBBRIDGE_SIM_DRIVER_CHANNEL_H
