// The flash engine's paths against their floors, in real timing on the simulated flash of
// bench/data/flash-real.json (16 MiB, page 700 us, 64 KiB erase 150 ms) at 30 MHz: a read of the
// whole chip against its bus time (bytes * 8 / clock); 1 MiB erased by 64 KiB blocks and
// programmed page by page against the flash's own busy time for that (16 erases, 4096 pages),
// and against that time plus the bus time of the commands and data the chip must take while it
// is idle; the read-back of that 1 MiB against its bus time, and whether it matched. One
// measured run; it prints ratios and asserts nothing.
//
// Run it through `make bench`, or with LD_LIBRARY_PATH at the simulator and
// USBBRIDGE_SIM_CONFIG=bench/data/flash-real.json.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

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

}  // namespace

int main() {
    BenchChannel channel("flash_bench");
    if (!channel.open() || !channel.init(30000000, 2)) {
        return 1;
    }
    const double clock = channel.clockHz();
    Times times;
    times.pageUs = kPageUs;
    times.block64kUs = kBlockUs;
    Device flash(channel.handle(), channel.clockHz(), times);
    Identity info;
    if (flash.Identify(&info) != 0 || info.size < kProgramBytes) {
        std::fprintf(stderr, "flash_bench: no flash of at least 1 MiB on chip select 0\n");
        return 1;
    }
    std::printf("flash %llu bytes at %.0f Hz\n", static_cast<unsigned long long>(info.size), clock);

    std::vector<uint8_t> chip(info.size);
    auto start = Clock::now();
    if (!ReadAll(flash, 0, chip.data(), chip.size())) {
        return 1;
    }
    const double readSeconds = Since(start);
    const double readBus = static_cast<double>(info.size) * 8 / clock;
    std::printf("read %llu bytes: %.3f s, bus time %.3f s, ratio %.4f\n",
                static_cast<unsigned long long>(info.size), readSeconds, readBus,
                readSeconds / readBus);

    const EraseType *block = nullptr;
    for (const EraseType &type : info.erases) {
        if (type.size == 65536) {
            block = &type;
        }
    }
    if (block == nullptr) {
        std::fprintf(stderr, "flash_bench: the flash has no 64 KiB erase\n");
        return 1;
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
    start = Clock::now();
    for (uint32_t at = 0; at < kProgramBytes; at += block->size) {
        Taken taken = Taken::Yes;
        if (flash.Erase(at, *block, &taken) != 0 || taken != Taken::Yes) {
            std::fprintf(stderr, "flash_bench: the erase at 0x%x failed\n", at);
            return 1;
        }
    }
    for (size_t first = 0; first < pages.size(); first += kPageBatch) {
        const std::vector<PageWrite> batch(
            pages.begin() + static_cast<std::ptrdiff_t>(first),
            pages.begin() + static_cast<std::ptrdiff_t>(first + kPageBatch));
        size_t done = 0;
        Taken taken = Taken::Yes;
        if (flash.Program(batch, &done, &taken) != 0 || taken != Taken::Yes) {
            std::fprintf(stderr, "flash_bench: the program at 0x%llx failed\n",
                         static_cast<unsigned long long>(batch[done].address));
            return 1;
        }
    }
    const double programSeconds = Since(start);
    const double blocks = kProgramBytes / block->size;
    const double pageCount = static_cast<double>(pages.size());
    const double own = (blocks * kBlockUs + pageCount * kPageUs) / 1e6;
    // What must cross the bus while the chip is idle: per page the write enable, the program
    // command with its address and 256 data bytes, per erase the write enable and the command.
    const double idleBus = (pageCount * (1 + 4 + kPageSize) + blocks * (1 + 4)) * 8 / clock;
    std::printf(
        "erase and program %u bytes (%.0f erases, %.0f pages): %.3f s, flash's own time "
        "%.3f s, ratio %.4f; with the idle bus time %.3f s, ratio %.4f; page wait now "
        "%.1f us\n",
        kProgramBytes, blocks, pageCount, programSeconds, own, programSeconds / own, own + idleBus,
        programSeconds / (own + idleBus), flash.pageWaitUs());

    std::vector<uint8_t> back(kProgramBytes);
    start = Clock::now();
    if (!ReadAll(flash, 0, back.data(), back.size())) {
        return 1;
    }
    const double verifySeconds = Since(start);
    const double verifyBus = kProgramBytes * 8.0 / clock;
    std::printf("verify %u bytes: %.3f s, bus time %.3f s, ratio %.4f, %s\n", kProgramBytes,
                verifySeconds, verifyBus, verifySeconds / verifyBus,
                back == image ? "matched" : "MISMATCH");
    return back == image ? 0 : 1;
}
