// A serial NOR flash on the SPI bus, with the common command set of such parts: identification,
// status, reads, page program, the erases its parameter table lists, chip erase, block
// protection, the discoverable-parameters table, power down, software reset and, above 16 MiB,
// 4-byte addressing. Like those parts it samples on the rising clock edge and takes its phase
// from the clock at selection, so modes 0 and 3 work alike.
//
// Every command is a frame: the opcode, then its address bytes (3, or 4 in 4-byte mode or for a
// 4-byte opcode), dummy bytes and data. A command that changes something acts when the chip
// select rises, and only if the frame ended on a whole byte with exactly its length (program:
// at least one data byte); anything else is ignored, as the parts ignore it. Program and erase
// need the write-enable latch, which clears when they, or a status write, are taken.
//
// While a program, erase or status write runs (busy, status bit 0) the part answers only the
// status reads; every other frame is ignored. Powered down it takes only the release (0xAB).
// In instant timing nothing keeps it busy.
//
// Where real parts differ, the options say which kind this one is: its parameter table, its
// erase types and where each applies, the protection layout, how it reports a refused program
// or erase, on-die ECC, blocks locked at power-up, what 4-byte mode and a reset need, how long
// its operations and its release from power down take.
#ifndef USBBRIDGE_SIM_DEVICES_FLASH_H
#define USBBRIDGE_SIM_DEVICES_FLASH_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bus/spi_device.h"
#include "devices/flash_array.h"
#include "devices/flash_protect.h"
#include "devices/kinds.h"

// How long each operation keeps the part busy, in microseconds. The typical figures of such
// parts; an erase type of another size takes the time of the nearest of these (above 64 KiB,
// the 64 KiB time per 64 KiB).
struct FlashBusyTimes {
    uint32_t pageProgramUs = 700;
    uint32_t sectorEraseUs = 45000;    // 4 KiB
    uint32_t block32EraseUs = 120000;  // 32 KiB
    uint32_t block64EraseUs = 150000;  // 64 KiB
    uint32_t chipErasePerMiBUs = 2000000;
    uint32_t statusWriteUs = 10000;
};

// The longest each may take (the parts' maximum figures): a drawn time never passes it.
inline FlashBusyTimes flashMaxTimes() {
    return {3000, 400000, 1600000, 2000000, 12500000, 15000};
}

// An erase command: the bytes it erases and its opcode (its 4-byte form, where it has one, is
// known to parts above 16 MiB).
struct FlashEraseType {
    uint32_t bytes;
    uint8_t opcode;
};

// A stretch of the array and the erase types (bit i: eraseTypes[i]) that work there.
struct FlashRegion {
    uint32_t bytes;
    uint8_t types;
};

// How the part answers a program or erase it refuses (a protected or locked area, an erase
// that does not apply at the address, a second program of an ECC unit).
enum class FlashErrors : uint8_t {
    // Taken and dropped: the latch clears, nothing runs, nothing tells.
    Quiet,
    // Status bit 6 (program) or 5 (erase) set, busy and the latch kept, every command but the
    // status read ignored until the clear-status command (0x30).
    Sticky,
    // A flag status register (read by 0x70; bit 7 ready, 5 erase error, 4 program error, 1
    // protection error, 0 4-byte mode) holds the error until its clear (0x50); the part goes
    // on.
    FlagStatus,
};

struct FlashOptions {
    static constexpr uint32_t kMinSize = 64 * 1024;
    static constexpr uint32_t kMaxSize = FlashArray::kMaxSize;

    SpiDeviceOptions spi;         // mode 0 or 3; both behave the same
    uint32_t size = 16u << 20;    // bytes: a power of two from kMinSize to kMaxSize
    uint8_t manufacturer = 0xA5;  // even parity: no manufacturer's code has it
    uint8_t memoryType = 0x5A;
    uint32_t pageBytes = 256;  // a power of two from 16 to 1024
    // The part's erase types, at most four (the parameter table's slots), and where each works;
    // an empty map: everywhere.
    std::vector<FlashEraseType> eraseTypes = {
        {4u << 10, 0x20}, {32u << 10, 0x52}, {64u << 10, 0xD8}};
    std::vector<FlashRegion> sectorMap;
    // The parameter table the part answers (0x5A); empty: one made from the options above.
    std::vector<uint8_t> parameterTable;
    // The contents at power-up: the file's bytes, the rest erased (0xFF); empty: all erased.
    // A relative name is taken from the working directory when the device is made.
    std::string file;
    // Write the contents back to `file` when the channel closes and when the device goes, if a
    // program or erase was taken since; the file need not exist before.
    bool writeBack = false;
    // Protection: the layout of its bits, and both status registers' protect bits at power-up
    // (bits 8-15: register 2), kept in non-volatile cells so a board arrives guarded.
    const ProtectLayout *protection = &defaultProtectLayout();
    uint16_t protect = 0;
    FlashErrors errors = FlashErrors::Quiet;
    // On-die ECC: a second program of a 16-byte unit without an erase is refused as an error.
    bool ecc = false;
    // Every block locked at power-up until the global unlock (0x98 after write enable).
    bool lockedAtPowerUp = false;
    bool fourByteNeedsWriteEnable = false;  // entering 4-byte mode (0xB7) needs the latch
    // A reset (0x66, 0x99) is taken while busy and stops the operation part way.
    bool resetAborts = false;
    uint32_t releaseUs = 3;  // tRES: the release from power down, before it takes commands
    FlashBusyTimes busy;
    FlashBusyTimes maxBusy = flashMaxTimes();
    // Each operation's time is the typical one times e^x, x drawn from a normal distribution of
    // this deviation (0: always typical) and kept within [typical / 2, maximum]; the draws
    // repeat for a seed.
    double timeSpread = 0.18;
    uint64_t seed = 1;
    // A file each program, erase and status write taken appends a line to: what, where, how
    // many bytes and the time it keeps the part busy ("program 0x001f00 256 712"), for
    // measurements against the part's own times. Empty: none.
    std::string busyLog;
    bool instant = false;  // instant timing: nothing takes time
};

// What is wrong with options no part can have, in one line, or "" when nothing is.
std::string flashOptionsProblem(const FlashOptions &options);

class FlashDevice : public SpiDevice {
  public:
    // Status register 1.
    static constexpr uint8_t kBusy = 0x01;
    static constexpr uint8_t kWriteEnabled = 0x02;
    static constexpr uint8_t kEraseError = 0x20;    // sticky errors only
    static constexpr uint8_t kProgramError = 0x40;  // sticky errors only
    // The flag status register.
    static constexpr uint8_t kFlagReady = 0x80;
    static constexpr uint8_t kFlagEraseError = 0x20;
    static constexpr uint8_t kFlagProgramError = 0x10;
    static constexpr uint8_t kFlagProtectionError = 0x02;
    static constexpr uint8_t kFlagFourByte = 0x01;

    // Throws std::invalid_argument for options a part cannot have (a mode of 1 or 2, a size out
    // of range, erase types or a sector map that do not fit, protect bits outside the layout, a
    // file longer than the size), std::runtime_error for a file that cannot be read.
    explicit FlashDevice(const FlashOptions &options);
    // Writes the contents back when asked to (FlashOptions::writeBack).
    ~FlashDevice() override;

    uint32_t size() const { return array_.size(); }
    // The array as it stands at `t` (an operation still running is not in it yet).
    const FlashArray &array(SimTime t);
    uint8_t status(SimTime t) const;
    uint16_t statusRegisters(SimTime t) const;
    bool fourByteAddressing() const { return fourByte_; }
    bool poweredDown() const { return poweredDown_; }
    bool save(std::string &error) override;

    // The parameter table a part of these options answers when none is given.
    static std::vector<uint8_t> parameterTable(const FlashOptions &options);

  protected:
    uint8_t onSelect(SimTime t) override;
    uint8_t onByte(uint8_t received, SimTime t) override;
    void onRelease(SimTime t) override;

  private:
    enum class Op : uint8_t {
        Ignored,
        ReadId,
        ReadStatus,
        ReadStatus2,
        ReadFlags,
        WriteStatus,
        WriteStatus2,
        WriteEnable,
        WriteDisable,
        Read,
        Program,
        Erase,
        ChipErase,
        ReadParameters,
        PowerDown,
        Release,
        ResetEnable,
        Reset,
        Enter4Byte,
        Exit4Byte,
        ClearStatus,
        ClearFlags,
        GlobalUnlock,
        GlobalLock,
    };
    // How many address bytes a command takes: none, the present mode's (3 or 4), or always 4.
    enum class Address : uint8_t { None, Mode, Three, Four };
    struct Command {
        Op op = Op::Ignored;
        Address address = Address::None;
        uint8_t dummy = 0;
        uint8_t eraseOpcode = 0;  // the 3-byte form of an erase's opcode
    };
    Command command(uint8_t opcode) const;
    bool takenWhileBusy(Op op) const;

    // A program or erase under way: it reaches the array when its time is over, or part of it
    // when a reset stops it.
    struct Pending {
        enum class Kind : uint8_t { None, Program, Erase } kind = Kind::None;
        uint32_t begin = 0;
        uint32_t length = 0;
        std::vector<uint8_t> data;  // a program's bytes, from `begin`
        SimTime start = 0;
    };

    uint8_t begin(uint8_t opcode, SimTime t);
    uint8_t registerAnswer(Op op, SimTime t) const;
    bool busy(SimTime t) const { return stuck_ || t < busyUntil_; }
    // Completes what has run its time by `t`.
    void settle(SimTime t);
    void abort(SimTime t);
    uint64_t drawUs(uint32_t typicalUs, uint32_t maxUs);
    void startBusy(SimTime t, uint64_t us);
    // A refusal as the part reports it: `program` a program error, else an erase error.
    void refuse(bool program, bool protection);
    ProtectedArea protectedArea() const;
    bool guarded(uint32_t begin, uint32_t length);
    void program(SimTime t);
    void erase(SimTime t);
    void chipErase(SimTime t);
    void writeStatus(uint16_t value, uint16_t keep, SimTime t);

    FlashArray array_;
    uint32_t mask_;
    std::array<uint8_t, 3> id_;
    std::vector<uint8_t> parameters_;
    std::vector<FlashEraseType> eraseTypes_;
    std::vector<FlashRegion> sectorMap_;
    uint32_t pageBytes_;
    std::string file_;
    bool writeBack_;
    bool written_ = false;  // a program or erase was taken since the last write-back
    const ProtectLayout *layout_;
    FlashErrors errors_;
    bool ecc_;
    bool lockedAtPowerUp_;
    bool fourByteNeedsWriteEnable_;
    bool resetAborts_;
    uint32_t releaseUs_;
    FlashBusyTimes times_;
    FlashBusyTimes maxTimes_;
    double spread_;
    std::mt19937_64 random_;
    bool instant_;
    struct CloseFile {
        void operator()(std::FILE *f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, CloseFile> busyLog_;

    uint16_t protect_ = 0;  // the protect bits of both status registers
    bool writeEnabled_ = false;
    bool fourByte_ = false;
    bool poweredDown_ = false;
    bool locked_ = false;        // every block, until the global unlock
    bool resetEnabled_ = false;  // the last command was reset enable (0x66)
    bool stuck_ = false;         // a sticky error holds the part busy
    uint8_t errorBits_ = 0;      // status register 1's error bits (sticky errors)
    uint8_t flags_ = 0;          // the flag status register's error bits
    SimTime busyUntil_ = 0;
    SimTime releasedAt_ = 0;  // commands from this time on, after a release from power down
    Pending pending_;

    // The present frame.
    Command cmd_;
    uint64_t count_ = 0;    // bytes received, the opcode included
    uint32_t header_ = 1;   // opcode, address and dummy bytes
    uint32_t address_ = 0;  // as received
    uint32_t at_ = 0;       // where a read or program is in the array (or the table)
    uint8_t statusBytes_[2] = {};
    std::vector<uint8_t> page_;  // program data, by offset in the page
    std::vector<bool> pageTouched_;
};

// "flash": see docs/simulator.md for its keys; modes 0 and 3 only.
extern const SpiDeviceKind kFlashKind;

#endif  // USBBRIDGE_SIM_DEVICES_FLASH_H
