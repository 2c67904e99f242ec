// The flash engine's paths against their floors, in real timing on two simulated flashes of
// 16 MiB at 30 MHz (page 700 us, 64 KiB erase 150 ms): one whose times are always those, one
// whose times vary from operation to operation as real parts' do (spread 18 %). On each, 1 MiB
// erased by 64 KiB blocks and programmed page by page against the flash's own busy time for
// that (16 erases, 4096 pages): the typical times on the first part, on the second the sum of
// the times the simulated part drew, from its busy log; and against that time plus the bus time
// of the commands and data the chip must take while it is idle. Also the read of the whole
// first chip against its bus time (bytes * 8 / clock), and the read-back of the 1 MiB against
// its bus time, and whether it matched. One measured run; it prints ratios and asserts nothing.
//
// Run it through `make bench`, or with LD_LIBRARY_PATH at the simulator; it writes the
// simulator's configuration itself.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_channel.h"
#include "device.h"
#include "spibridge.h"

using namespace spiflash;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kPageUs = 700;
constexpr double kBlockUs = 150000;
constexpr uint32_t kProgramBytes = 1u << 20;

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool ReadAll(Device &flash, uint64_t offset, uint8_t *data, uint64_t size) {
    for (uint64_t done = 0; done < size; done += kReadPiece) {
        const auto piece = static_cast<uint32_t>(std::min<uint64_t>(kReadPiece, size - done));
        if (flash.Read(offset + done, data + done, piece) != 0) {
            return false;
        }
    }
    return true;
}

// The simulator's configuration: the constant part on channel 0, the varying one on channel 1
// with its busy log.
std::string Config(const std::string &busyLog) {
    const char *flash = R"({ "device": "flash", "cs": 0, "size": 16777216,
          "busyUs": { "pageProgram": 700, "sectorErase": 45000, "block32Erase": 120000,
                      "block64Erase": 150000, "chipErasePerMiB": 2000000 }, )";
    return std::string(R"({ "timing": "real", "devices": [
    { "type": 6, "locationId": "0x21", "serialNumber": "UB6F01", "flags": 2,
      "description": "Dual High-Speed Bridge A", "spi": [ )") +
           flash + R"("spreadPercent": 0 } ] },
    { "type": 6, "locationId": "0x31", "serialNumber": "UB6F02", "flags": 2,
      "description": "Dual High-Speed Bridge A", "spi": [ )" +
           flash + R"("spreadPercent": 18, "seed": 11, "busyLog": ")" + busyLog + R"(" } ] } ] })";
}

// The microseconds the busy log records from byte `from` on, for erases or programs.
double DrawnUs(const std::string &busyLog, std::streamoff from, const std::string &kind) {
    std::ifstream log(busyLog);
    log.seekg(from);
    double sum = 0;
    for (std::string what, address, length, us; log >> what >> address >> length >> us;) {
        sum += what == kind ? std::stod(us) : 0;
    }
    return sum;
}

// Erases and programs 1 MiB, then reads it back; the whole chip read first when asked.
bool Measure(uint32_t index, const char *name, const std::string &busyLog, bool readWhole) {
    BenchChannel channel("flash_bench");
    if (!channel.open(index) || !channel.init(30000000, 2)) {
        return false;
    }
    const double clock = channel.clockHz();
    Times times;
    times.pageUs = kPageUs;
    times.block64kUs = kBlockUs;
    Device flash(channel.handle(), channel.clockHz(), times);
    Identity info;
    if (flash.Identify(&info) != 0 || info.size < kProgramBytes) {
        std::fprintf(stderr, "flash_bench: no flash of at least 1 MiB on chip select 0\n");
        return false;
    }
    std::printf("%s: flash %llu bytes at %.0f Hz\n", name,
                static_cast<unsigned long long>(info.size), clock);

    if (readWhole) {
        std::vector<uint8_t> chip(info.size);
        const auto start = Clock::now();
        if (!ReadAll(flash, 0, chip.data(), chip.size())) {
            return false;
        }
        const double readSeconds = Since(start);
        const double readBus = static_cast<double>(info.size) * 8 / clock;
        std::printf("  read %llu bytes: %.3f s, bus time %.3f s, ratio %.4f\n",
                    static_cast<unsigned long long>(info.size), readSeconds, readBus,
                    readSeconds / readBus);
    }

    const EraseType *block = nullptr;
    for (const EraseType &type : info.erases) {
        if (type.size == 65536) {
            block = &type;
        }
    }
    if (block == nullptr) {
        std::fprintf(stderr, "flash_bench: the flash has no 64 KiB erase\n");
        return false;
    }
    std::vector<uint8_t> image(kProgramBytes);
    std::mt19937 random(7);
    for (uint8_t &byte : image) {
        byte = static_cast<uint8_t>(random());
    }
    std::vector<PageWrite> pages;
    for (uint32_t at = 0; at < kProgramBytes; at += kPageSize) {
        pages.push_back(PageWrite{at, image.data() + at});
    }
    const std::streamoff logFrom =
        busyLog.empty() ? 0 : static_cast<std::streamoff>(std::filesystem::file_size(busyLog));
    const auto start = Clock::now();
    for (uint32_t at = 0; at < kProgramBytes; at += block->size) {
        Taken taken = Taken::Yes;
        if (flash.Erase(at, *block, &taken) != 0 || taken != Taken::Yes) {
            std::fprintf(stderr, "flash_bench: the erase at 0x%x failed\n", at);
            return false;
        }
    }
    const double eraseSeconds = Since(start);
    for (size_t first = 0; first < pages.size(); first += kPageBatch) {
        const std::vector<PageWrite> batch(pages.begin() + static_cast<std::ptrdiff_t>(first),
                                           pages.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                               first + kPageBatch, pages.size())));
        Programmed programmed;
        if (flash.Program(batch, &programmed) != 0 || programmed.taken != Taken::Yes) {
            std::fprintf(stderr, "flash_bench: the program at 0x%llx failed\n",
                         static_cast<unsigned long long>(batch[programmed.failed].address));
            return false;
        }
    }
    const double programSeconds = Since(start);
    const double blocks = kProgramBytes / block->size;
    const double pageCount = static_cast<double>(pages.size());
    const double eraseOwn =
        busyLog.empty() ? blocks * kBlockUs / 1e6 : DrawnUs(busyLog, logFrom, "erase") / 1e6;
    const double pagesOwn =
        busyLog.empty() ? pageCount * kPageUs / 1e6 : DrawnUs(busyLog, logFrom, "program") / 1e6;
    const double own = eraseOwn + pagesOwn;
    // What must cross the bus while the chip is idle: per page the write enable, the program
    // command with its address and 256 data bytes, per erase the write enable and the command.
    const double idleBus = (pageCount * (1 + 4 + kPageSize) + blocks * (1 + 4)) * 8 / clock;
    char pace[64];
    std::snprintf(pace, sizeof pace, flash.streaming() ? "sent back to back" : "waited for %.1f us",
                  flash.pageWaitUs());
    std::printf(
        "  erase and program %u bytes (%.0f erases, %.0f pages): %.3f s, flash's %s %.3f s, "
        "ratio %.4f; with the idle bus time %.3f s, ratio %.4f; pages %s\n",
        kProgramBytes, blocks, pageCount, programSeconds,
        busyLog.empty() ? "own time" : "drawn times", own, programSeconds / own, own + idleBus,
        programSeconds / (own + idleBus), pace);
    std::printf(
        "  of which the erases %.3f s against %.3f s (ratio %.4f), the pages %.3f s "
        "against %.3f s (ratio %.4f; %.1f us a page, of which %.1f us the data on the "
        "bus)\n",
        eraseSeconds, eraseOwn, eraseSeconds / eraseOwn, programSeconds - eraseSeconds, pagesOwn,
        (programSeconds - eraseSeconds) / pagesOwn,
        (programSeconds - eraseSeconds) / pageCount * 1e6, (1 + 4 + kPageSize) * 8e6 / clock);

    std::vector<uint8_t> back(kProgramBytes);
    const auto verifyStart = Clock::now();
    if (!ReadAll(flash, 0, back.data(), back.size())) {
        return false;
    }
    const double verifySeconds = Since(verifyStart);
    const double verifyBus = kProgramBytes * 8.0 / clock;
    std::printf("  verify %u bytes: %.3f s, bus time %.3f s, ratio %.4f, %s\n", kProgramBytes,
                verifySeconds, verifyBus, verifySeconds / verifyBus,
                back == image ? "matched" : "MISMATCH");
    return back == image;
}

}  // namespace

int main() {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("flash-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string busyLog = (folder / "busy.log").string();
    const std::string config = (folder / "flashes.json").string();
    std::ofstream(config) << Config(busyLog);
    std::ofstream(busyLog).close();
    setenv("USBBRIDGE_SIM_CONFIG", config.c_str(), 1);
    const bool ok =
        Measure(0, "constant times", "", true) && Measure(1, "varying times", busyLog, false);
    std::filesystem::remove_all(folder);
    return ok ? 0 : 1;
}
