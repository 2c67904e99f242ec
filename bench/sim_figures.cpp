// The simulated bridge's figures in one measured run, each through the library as a program
// drives it: full-duplex throughput on a selected echo device and a flash's read command running
// on, at 30 MHz, and on a selected gyro at its limit of 10 MHz, against the bus itself, the cost of
// a short call, the memory a long selection adds, and the cost of a waveform file against the
// transfers without one and against a floor: writing the same session's file again, already
// formatted, appended in 64 KiB pieces to a new file as the waveform's text goes to its own. It
// prints the figures and asserts nothing about them.
//
// Run it through `make bench`, which points the library at the simulator; the configuration
// (bench/data/figures.json) is given as the first argument. A third argument `quick` (`make
// bench-smoke`) runs each figure briefly: 1 MB for the memory, a twentieth of the measuring
// times, one waveform round; it shows that the run works, its figures too short to mean much.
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

constexpr uint32_t kBusClockHz = 30000000;
constexpr uint32_t kGyroClockHz = 10000000;  // the fastest the gyro answers intact
constexpr double kBusBytesPerSecond = kBusClockHz / 8.0;
constexpr double kGyroBusBytesPerSecond = kGyroClockHz / 8.0;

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
    // `first`: the first bytes of the selection, which stays open.
    explicit Session(uint32_t index, std::vector<uint8_t> first = {0},
                     uint32_t clockHz = kBusClockHz) {
        Init_libSpiBridge();
        SpiChannelConfig config{};
        config.clockHz = clockHz;
        config.latencyMs = 1;
        config.options = CFG_CS_ACTIVE_LOW;
        config.pinWord = 0x0800;
        ok_ = SPI_OpenChannel(index, &handle_) == 0 && SPI_InitChannel(handle_, &config) == 0;
        // Select the device and keep it selected: every transfer after this one is inside the
        // selection.
        std::vector<uint8_t> in(first.size());
        uint32_t moved = 0;
        ok_ =
            ok_ && SPI_ReadWrite(handle_, in.data(), first.data(),
                                 static_cast<uint32_t>(first.size()), &moved, XFER_CS_ASSERT) == 0;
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

// Seconds it takes to append `bytes` to a new file at `path` in 64 KiB pieces and hand them to
// the system, as a waveform's text goes to its file; negative if it cannot be written.
double appendTime(const std::string &path, const std::vector<char> &bytes) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        return -1;
    }
    const Clock::time_point start = Clock::now();
    for (size_t at = 0; at < bytes.size(); at += 65536) {
        std::fwrite(bytes.data() + at, 1, std::min<size_t>(65536, bytes.size() - at), f);
    }
    const bool ok = std::fflush(f) == 0;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::fclose(f);
    std::remove(path.c_str());
    return ok ? seconds : -1;
}

std::vector<char> fileBytes(const std::string &path) {
    std::vector<char> bytes;
    if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
        std::fseek(f, 0, SEEK_END);
        const long size = std::ftell(f);
        std::fseek(f, 0, SEEK_SET);
        bytes.resize(static_cast<size_t>(size > 0 ? size : 0));
        bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
        std::fclose(f);
    }
    return bytes;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int fail(const char *what) {
    std::fprintf(stderr, "sim_figures: %s failed\n", what);
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    const bool quick = argc > 3 && std::string(argv[3]) == "quick";
    if (argc < 2 || argc > 4 || (argc == 4 && !quick)) {
        std::fprintf(stderr, "usage: sim_figures CONFIG.json [WAVEFORM.vcd [quick]]\n");
        return 2;
    }
    const std::string vcd = argc > 2 ? argv[2] : "sim_figures.vcd";
    const double measuring = quick ? 0.05 : 1.0;  // each throughput's measuring time
    const size_t memoryBytes = quick ? 1'000'000 : 10'000'000;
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
        for (size_t moved = 0; moved < memoryBytes; moved += kChunk) {
            if (!s.transfer(in, out)) {
                return fail("the memory run");
            }
        }
        const uint64_t after = residentBytes();
        if (before == 0) {
            std::printf("memory: resident size not known on this system\n");
        } else {
            std::printf("%.0f MB with chip select held adds %.2f MB resident\n",
                        static_cast<double>(memoryBytes) / 1e6,
                        static_cast<double>(after > before ? after - before : 0) / 1e6);
        }
    }

    double echo = 0, gyro = 0, flash = 0, shortCall = 0;
    {
        Session s(0);
        if (!s.ok()) {
            return fail("opening the echo channel");
        }
        echo = s.throughput(kChunk, measuring);
        // A gyro-sized call: the fixed cost of one write and read through the driver.
        shortCall = s.throughput(7, measuring / 2);
    }
    {
        Session s(1, {0}, kGyroClockHz);
        if (!s.ok()) {
            return fail("opening the gyro channel");
        }
        gyro = s.throughput(kChunk, measuring);
    }
    {
        // A read from address 0, each transfer its next 64 KiB, wrapping at the array's end.
        Session s(2, {0x03, 0x00, 0x00, 0x00});
        if (!s.ok()) {
            return fail("opening the flash channel");
        }
        flash = s.throughput(kChunk, measuring);
    }
    std::printf("full duplex, 64 KiB transfers, device selected, 30 MHz, no waveform:\n");
    std::printf("  echo  %8.2f MB/s  = %6.2f x real time\n", echo / 1e6, echo / kBusBytesPerSecond);
    std::printf("  gyro  %8.2f MB/s  = %6.2f x real time (at 10 MHz)\n", gyro / 1e6,
                gyro / kGyroBusBytesPerSecond);
    std::printf("  flash %8.2f MB/s  = %6.2f x real time (a read running on)\n", flash / 1e6,
                flash / kBusBytesPerSecond);
    std::printf("7-byte full-duplex calls, no trace: %.2f us per call\n", 7e6 / shortCall);

    // The waveform: rounds of the same echo transfers with the file open, each in a session of
    // its own (a new file), and after each its floor: that file's bytes appended to a new file.
    // Rounds alternate the two, so both meet the machine as it is.
    const int kRounds = quick ? 1 : 5;
    constexpr size_t kTransfers = 8;
    std::vector<double> waved, floors, ratios;
    size_t textBytes = 0;
    setEnv("USBBRIDGE_SIM_VCD", vcd);
    for (int round = 0; round < kRounds; ++round) {
        double seconds = 0;
        {
            Session s(0);
            std::vector<uint8_t> out(kChunk), in(kChunk);
            for (size_t i = 0; i < kChunk; ++i) {
                out[i] = static_cast<uint8_t>(i * 37 + 5);
            }
            if (!s.ok()) {
                return fail("opening the echo channel with a waveform");
            }
            const Clock::time_point start = Clock::now();
            for (size_t i = 0; i < kTransfers; ++i) {
                if (!s.transfer(in, out)) {
                    return fail("a transfer with a waveform");
                }
            }
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
        }
        const std::vector<char> text = fileBytes(vcd);
        std::remove(vcd.c_str());
        const double floorSeconds = appendTime(vcd + ".floor", text);
        if (text.empty() || floorSeconds <= 0) {
            return fail("writing the waveform's text again");
        }
        const double busBytes = static_cast<double>(kTransfers * kChunk);
        textBytes = text.size();
        waved.push_back(busBytes / seconds);
        floors.push_back(busBytes / floorSeconds);
        ratios.push_back(seconds / floorSeconds);
    }
    setEnv("USBBRIDGE_SIM_VCD", "");
    const double wave = median(waved), floor = median(floors);
    std::printf(
        "waveform open (median of %d rounds of %zu transfers): echo %.2f MB/s, %.2f x the cost "
        "without it; %.2f MB of file per 64 KiB transfer\n",
        kRounds, kTransfers, wave / 1e6, echo / wave,
        static_cast<double>(textBytes) / static_cast<double>(kTransfers) / 1e6);
    std::printf(
        "  appending that session's file again, already formatted: %.2f MB/s of bus data, %.2f x "
        "the cost without a waveform; the waveform costs %.2f x this floor\n",
        floor / 1e6, echo / floor, median(ratios));

    return 0;
}
