// The simulated bridge's figures in one measured run, each through the library as a program
// drives it: full-duplex throughput on a selected echo and gyro device at 30 MHz against the bus
// itself (3.75 MB/s), the cost of a waveform file, the cost of a short call, and the memory a
// long selection adds. It prints the figures and asserts nothing about them.
//
// Run it through `make bench`, which points the library at the simulator; the configuration
// (bench/data/figures.json) is given as the first argument.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "spibridge.h"

#ifdef __linux__
#include <unistd.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kBusBytesPerSecond = 30e6 / 8;  // the bus at 30 MHz

bool setEnv(const char *name, const std::string &value) {
#ifdef _WIN32
    return _putenv_s(name, value.c_str()) == 0;
#else
    return value.empty() ? unsetenv(name) == 0 : setenv(name, value.c_str(), 1) == 0;
#endif
}

// Resident memory of the process in bytes, or 0 where it cannot be read.
uint64_t residentBytes() {
#ifdef __linux__
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f) {
        return 0;
    }
    unsigned long long size = 0, resident = 0;
    const int got = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    return got == 2 ? resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
#else
    return 0;
#endif
}

// A session on channel `index`: the driver is loaded afresh, so it reads the environment as it
// stands, and unloaded at the end.
class Session {
  public:
    explicit Session(uint32_t index) {
        Init_libSpiBridge();
        SpiChannelConfig config{};
        config.clockHz = 30000000;
        config.latencyMs = 1;
        config.options = CFG_CS_ACTIVE_LOW;
        config.pinWord = 0x0800;
        ok_ = SPI_OpenChannel(index, &handle_) == 0 && SPI_InitChannel(handle_, &config) == 0;
        // Select the device and keep it selected: every transfer after this one is inside the
        // selection.
        uint8_t in = 0, out = 0;
        uint32_t moved = 0;
        ok_ = ok_ && SPI_ReadWrite(handle_, &in, &out, 1, &moved, XFER_CS_ASSERT) == 0;
    }
    ~Session() {
        if (handle_) {
            SPI_CloseChannel(handle_);
        }
        Cleanup_libSpiBridge();
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    bool ok() const { return ok_; }

    bool transfer(std::vector<uint8_t> &in, const std::vector<uint8_t> &out) {
        uint32_t moved = 0;
        return SPI_ReadWrite(handle_, in.data(), out.data(), static_cast<uint32_t>(out.size()),
                             &moved, 0) == 0 &&
               moved == out.size();
    }

    // Bytes per host second of `size`-byte transfers, repeated for at least `seconds`.
    double throughput(size_t size, double seconds) {
        std::vector<uint8_t> out(size), in(size);
        for (size_t i = 0; i < size; ++i) {
            out[i] = static_cast<uint8_t>(i * 37 + 5);
        }
        uint64_t bytes = 0;
        const Clock::time_point start = Clock::now();
        Clock::time_point now = start;
        while (now - start < std::chrono::duration<double>(seconds)) {
            if (!transfer(in, out)) {
                return 0;
            }
            bytes += size;
            now = Clock::now();
        }
        return static_cast<double>(bytes) / std::chrono::duration<double>(now - start).count();
    }

  private:
    DeviceHandle handle_ = nullptr;
    bool ok_ = false;
};

// How many copies of `bytes` a second go to a file at `path`, in 64 KiB pieces, as a waveform's
// text goes to its file; 0 if it cannot be written. Each copy overwrites the one before, so the
// disk holds one and the system need not find room for more: a floor lower than appending.
double fileWriteRate(const std::string &path, const std::vector<char> &bytes) {
    std::FILE *f = bytes.empty() ? nullptr : std::fopen(path.c_str(), "wb");
    if (!f) {
        return 0;
    }
    size_t copies = 0;
    const Clock::time_point start = Clock::now();
    Clock::time_point now = start;
    while (now - start < std::chrono::seconds(1)) {
        std::rewind(f);
        for (size_t at = 0; at < bytes.size(); at += 65536) {
            std::fwrite(bytes.data() + at, 1, std::min<size_t>(65536, bytes.size() - at), f);
        }
        std::fflush(f);
        ++copies;
        now = Clock::now();
    }
    std::fclose(f);
    return static_cast<double>(copies) / std::chrono::duration<double>(now - start).count();
}

int fail(const char *what) {
    std::fprintf(stderr, "sim_figures: %s failed\n", what);
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: sim_figures CONFIG.json [WAVEFORM.vcd]\n");
        return 2;
    }
    const std::string vcd = argc > 2 ? argv[2] : "sim_figures.vcd";
    setEnv("USBBRIDGE_SIM_CONFIG", argv[1]);
    setEnv("USBBRIDGE_SIM_TRACE", "");
    setEnv("USBBRIDGE_SIM_VCD", "");
    const size_t kChunk = 65536;

    // Memory first, while the heap holds nothing freed that could hide growth: 10 MB through a
    // selected echo device with chip select held, after a first transfer has warmed every
    // buffer up.
    {
        Session s(0);
        std::vector<uint8_t> out(kChunk, 0x5A), in(kChunk);
        if (!s.ok() || !s.transfer(in, out)) {
            return fail("opening the echo channel for the memory run");
        }
        const uint64_t before = residentBytes();
        for (size_t moved = 0; moved < 10'000'000; moved += kChunk) {
            if (!s.transfer(in, out)) {
                return fail("the memory run");
            }
        }
        const uint64_t after = residentBytes();
        if (before == 0) {
            std::printf("memory: resident size not known on this system\n");
        } else {
            std::printf("10 MB with chip select held adds %.2f MB resident\n",
                        static_cast<double>(after > before ? after - before : 0) / 1e6);
        }
    }

    double echo = 0, gyro = 0, shortCall = 0;
    {
        Session s(0);
        if (!s.ok()) {
            return fail("opening the echo channel");
        }
        echo = s.throughput(kChunk, 1.0);
        // A gyro-sized call: the fixed cost of one write and read through the driver.
        shortCall = s.throughput(7, 0.5);
    }
    {
        Session s(1);
        if (!s.ok()) {
            return fail("opening the gyro channel");
        }
        gyro = s.throughput(kChunk, 1.0);
    }
    std::printf("full duplex, 64 KiB transfers, device selected, 30 MHz, no waveform:\n");
    std::printf("  echo  %8.2f MB/s  = %6.2f x real time\n", echo / 1e6, echo / kBusBytesPerSecond);
    std::printf("  gyro  %8.2f MB/s  = %6.2f x real time\n", gyro / 1e6, gyro / kBusBytesPerSecond);
    std::printf("7-byte full-duplex calls, no trace: %.2f us per call\n", 7e6 / shortCall);

    // The waveform: the same echo transfers with the file open, and the file's size for them.
    double waved = 0;
    long fileBytes = 0;
    {
        setEnv("USBBRIDGE_SIM_VCD", vcd);
        Session s(0);
        if (!s.ok()) {
            return fail("opening the echo channel with a waveform");
        }
        waved = s.throughput(kChunk, 1.0);
    }
    {
        // Size per 64 KiB: one more session of exactly one transfer.
        Session s(0);
        std::vector<uint8_t> out(kChunk, 0xA5), in(kChunk);
        if (!s.ok() || !s.transfer(in, out)) {
            return fail("one transfer with a waveform");
        }
    }
    std::vector<char> file;
    if (std::FILE *f = std::fopen(vcd.c_str(), "rb")) {
        std::fseek(f, 0, SEEK_END);
        fileBytes = std::ftell(f);
        std::fseek(f, 0, SEEK_SET);
        file.resize(static_cast<size_t>(fileBytes > 0 ? fileBytes : 0));
        file.resize(std::fread(file.data(), 1, file.size(), f));
        std::fclose(f);
    }
    // The floor of any waveform that writes every edge as text: writing that file's bytes
    // again, already formatted, to a file in the same place, as often as fits in a second.
    const double floor = fileWriteRate(vcd, file) * static_cast<double>(kChunk);
    std::remove(vcd.c_str());
    setEnv("USBBRIDGE_SIM_VCD", "");
    std::printf(
        "waveform open: echo %.2f MB/s, %.2f x the cost without it; %.2f MB of file "
        "for one 64 KiB transfer\n",
        waved / 1e6, echo / waved, static_cast<double>(fileBytes) / 1e6);
    if (floor > 0) {
        std::printf(
            "  writing that file alone, already formatted: %.2f MB/s of bus data, %.2f x the "
            "cost without a waveform; the waveform costs %.2f x this floor\n",
            floor / 1e6, echo / floor, floor / waved);
    }

    return 0;
}
