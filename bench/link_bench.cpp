// A modelled USB round trip against the time the model gives it, in real timing on a high-speed
// chip: every microsecond above it is the host's sleeps overshooting. A question whose flushed
// answer is there before the write's frame ends costs one frame (125 us): GPIO_Read (a pin
// sample and a flush, then a read of one byte) and a 1-byte full-duplex SPI_Transfer at 30 MHz
// (one write, one read). A read that has to wait for its answer returns one frame after it
// came: a 1-byte SPI_Transfer at 10 kHz, whose byte takes 800 us on the bus, costs 925 us. Each
// call is timed alone; it prints the mean, p50, p90 and p99 of each divided by its modelled
// time, and the calling thread's timer slack before and after, and asserts nothing about them.
//
// Run it through `make bench`, which points the library at the simulator with a real-timing
// configuration (bench/data/link-real.json); an optional argument sets the calls per figure.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "spibridge.h"

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// The bus frame of the high-speed chips (every device type but 4), as the simulator models it.
constexpr double kFrameUs = 125.0;

long timerSlackNs() {
#ifdef __linux__
    return prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
#else
    return -1;
#endif
}

// Times `samples` calls of `call` (after a few unmeasured ones) and prints them over `modelUs`.
template <typename Call>
bool measure(const char *name, double modelUs, size_t samples, Call call) {
    for (int i = 0; i < 20; ++i) {
        if (!call()) {
            std::fprintf(stderr, "link_bench: %s failed\n", name);
            return false;
        }
    }
    std::vector<double> us;
    us.reserve(samples);
    for (size_t i = 0; i < samples; ++i) {
        const Clock::time_point start = Clock::now();
        if (!call()) {
            std::fprintf(stderr, "link_bench: %s failed\n", name);
            return false;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    double sum = 0;
    for (double u : us) {
        sum += u;
    }
    std::sort(us.begin(), us.end());
    const auto at = [&](double q) {
        return us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))] / modelUs;
    };
    std::printf("  %-30s model %4.0f us: mean %.3f  p50 %.3f  p90 %.3f  p99 %.3f  (%zu calls)\n",
                name, modelUs, sum / static_cast<double>(us.size()) / modelUs, at(0.5), at(0.9),
                at(0.99), us.size());
    return true;
}

bool init(DeviceHandle handle, uint32_t clockHz) {
    SpiChannelConfig config{};
    config.clockHz = clockHz;
    config.latencyMs = 16;
    config.options = CFG_CS_ACTIVE_LOW;  // mode 0, chip-select line 0
    config.pinWord = 0x0800;
    uint32_t actual = 0, divisor = 0;
    if (SPI_InitChannel(handle, &config) != 0 || SPI_GetClock(handle, &actual, &divisor) != 0 ||
        actual != clockHz) {
        std::fprintf(stderr, "link_bench: could not initialise channel 0 at %u Hz\n", clockHz);
        return false;
    }
    return true;
}

bool oneByte(DeviceHandle handle) {
    uint8_t tx = 0x5A, rx = 0;
    const SpiSegment one{&tx, &rx, 1, 0, 0};
    return SPI_Transfer(handle, &one, 1, nullptr, nullptr) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    const size_t samples = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
    if (samples == 0) {
        std::fprintf(stderr, "usage: link_bench [SAMPLES]\n");
        return 2;
    }
    char message[256];
    DeviceHandle handle = nullptr;
    if (Infra_LoadDriver(message, sizeof message) != 0 || SPI_OpenChannel(0, &handle) != 0) {
        std::fprintf(stderr, "link_bench: could not load the driver or open channel 0: %s\n",
                     message);
        return 1;
    }
    constexpr uint32_t kSlowHz = 10000;
    const long slackBefore = timerSlackNs();
    std::printf("round trip / its modelled time, real timing:\n");
    const bool ok = init(handle, 30000000) &&
                    measure("GPIO_Read", kFrameUs, samples,
                            [&] {
                                uint8_t levels = 0;
                                return GPIO_Read(handle, &levels) == 0;
                            }) &&
                    measure("SPI_Transfer, 1 byte, 30 MHz", kFrameUs, samples,
                            [&] { return oneByte(handle); }) &&
                    init(handle, kSlowHz) &&
                    measure("SPI_Transfer, 1 byte, 10 kHz", 8e6 / kSlowHz + kFrameUs, samples / 4,
                            [&] { return oneByte(handle); });
    if (slackBefore >= 0) {
        std::printf("  timer slack of the calling thread: %ld ns before, %ld ns after\n",
                    slackBefore, timerSlackNs());
    }
    SPI_CloseChannel(handle);
    Cleanup_libSpiBridge();
    return ok ? 0 : 1;
}
