// A serial NOR flash on the SPI bus, with the common command set of such parts: identification,
// status, reads, page program, 4 KiB / 32 KiB / 64 KiB / chip erase, block protection, the
// discoverable-parameters table, power down, software reset and, above 16 MiB, 4-byte
// addressing. Like those parts it samples on the rising clock edge and takes its phase from the
// clock at selection, so modes 0 and 3 work alike.
//
// Every command is a frame: the opcode, then its address bytes (3, or 4 in 4-byte mode or for a
// 4-byte opcode), dummy bytes and data. A command that changes something acts when the chip
// select rises, and only if the frame ended on a whole byte with exactly its length (program:
// at least one data byte); anything else is ignored, as the parts ignore it. Program and erase
// need the write-enable latch, which clears when they, or a status write, are taken.
//
// While a program, erase or status write runs (busy, status bit 0) the part answers only the
// status read; every other frame is ignored. Powered down it takes only the release (0xAB).
// In instant timing nothing keeps it busy.
#ifndef USBBRIDGE_SIM_DEVICES_FLASH_H
#define USBBRIDGE_SIM_DEVICES_FLASH_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bus/spi_device.h"
#include "devices/kinds.h"

// How long each operation keeps the part busy, in microseconds: typical figures of such parts.
struct FlashBusyTimes {
    uint32_t pageProgramUs = 700;
    uint32_t sectorEraseUs = 45000;    // 4 KiB
    uint32_t block32EraseUs = 120000;  // 32 KiB
    uint32_t block64EraseUs = 150000;  // 64 KiB
    uint32_t chipErasePerMiBUs = 2000000;
    uint32_t statusWriteUs = 10000;
};

struct FlashOptions {
    static constexpr uint32_t kMinSize = 64 * 1024;
    static constexpr uint32_t kMaxSize = 64 * 1024 * 1024;

    SpiDeviceOptions spi;         // mode 0 or 3; both behave the same
    uint32_t size = 16u << 20;    // bytes: a power of two from kMinSize to kMaxSize
    uint8_t manufacturer = 0xA5;  // even parity: no manufacturer's code has it
    uint8_t memoryType = 0x5A;
    // The contents at power-up: the file's bytes, the rest erased (0xFF); empty: all erased.
    // A relative name is taken from the working directory when the device is made.
    std::string file;
    // Write the contents back to `file` when the device goes (the driver unloads), if a program
    // or erase was taken; the file need not exist before.
    bool writeBack = false;
    FlashBusyTimes busy;
    bool instant = false;  // instant timing: nothing keeps the part busy
};

class FlashDevice : public SpiDevice {
  public:
    static constexpr uint32_t kPageBytes = 256;

    // Status register 1.
    static constexpr uint8_t kBusy = 0x01;
    static constexpr uint8_t kWriteEnabled = 0x02;
    static constexpr uint8_t kProtectBits = 0x3C;  // BP0 to BP2 (bits 2-4), TB (bit 5)

    // Throws std::invalid_argument for mode 1 or 2, a size that is no power of two in range or
    // a file longer than the size, std::runtime_error for a file that cannot be read.
    explicit FlashDevice(const FlashOptions &options);
    // Writes the contents back when asked to (FlashOptions::writeBack).
    ~FlashDevice() override;

    uint32_t size() const { return static_cast<uint32_t>(memory_.size()); }
    const std::vector<uint8_t> &memory() const { return memory_; }
    uint8_t status(SimTime t) const;
    bool fourByteAddressing() const { return fourByte_; }
    bool poweredDown() const { return poweredDown_; }

    // The area the protect bits of status register 1 guard, [begin, end) (empty when none).
    // BP2..BP0 = n from 1 to 6 protect 1/2^(7-n) of the array (1/64 up to 1/2), at its top, or at
    // its bottom with TB set; 7 protects all of it.
    struct Area {
        uint32_t begin;
        uint32_t end;
    };
    static Area protectedArea(uint8_t status, uint32_t size);

    // The discoverable-parameters table as the part answers it (0x5A).
    static std::vector<uint8_t> parameterTable(uint32_t size);

  protected:
    uint8_t onSelect(SimTime t) override;
    uint8_t onByte(uint8_t received, SimTime t) override;
    void onRelease(SimTime t) override;

  private:
    enum class Op : uint8_t {
        Ignored,
        ReadId,
        ReadStatus,
        WriteStatus,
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
    };
    // How many address bytes a command takes: none, the present mode's (3 or 4), or always 4.
    enum class Address : uint8_t { None, Mode, Three, Four };
    struct Command {
        Op op = Op::Ignored;
        Address address = Address::None;
        uint8_t dummy = 0;
        uint32_t eraseBytes = 0;
        bool above16MiB = false;  // known only to parts larger than 16 MiB
    };
    static Command command(uint8_t opcode);

    uint8_t begin(uint8_t opcode, SimTime t);
    bool busy(SimTime t) const { return t < busyUntil_; }
    void startBusy(SimTime t, uint64_t us);
    // Whether the protect bits guard any of [begin, begin + length); a refusal clears the latch.
    bool refused(uint32_t begin, uint32_t length);
    void erase(uint32_t begin, uint32_t length, uint64_t us, SimTime t);

    std::vector<uint8_t> memory_;
    uint32_t mask_;
    std::array<uint8_t, 3> id_;
    std::vector<uint8_t> parameters_;
    std::string file_;
    bool writeBack_;
    bool written_ = false;  // a program or erase was taken since power-up
    FlashBusyTimes times_;
    bool instant_;

    uint8_t protect_ = 0;  // the protect bits of the status register
    bool writeEnabled_ = false;
    bool fourByte_ = false;
    bool poweredDown_ = false;
    bool resetEnabled_ = false;  // the last command was reset enable (0x66)
    SimTime busyUntil_ = 0;

    // The present frame.
    Command cmd_;
    uint64_t count_ = 0;    // bytes received, the opcode included
    uint32_t header_ = 1;   // opcode, address and dummy bytes
    uint32_t address_ = 0;  // as received
    uint32_t at_ = 0;       // where a read or program is in the array (or the table)
    uint8_t statusByte_ = 0;
    std::array<uint8_t, kPageBytes> page_{};  // program data, by offset in the page
};

// "flash": "size", "id" [manufacturer, type, capacity], "file", "writeBack", "busyUs"; modes 0
// and 3 only.
extern const SpiDeviceKind kFlashKind;

#endif  // USBBRIDGE_SIM_DEVICES_FLASH_H
