// Write-only streaming against the bus, in real timing on a high-speed chip: 1 MiB clocked out
// without reading, by SPI_Write and by one SPI_Transfer, at 30 MHz and at 1 MHz. It prints the
// wall time of the write calls against the bus time of the data (bytes * 8 / clock): below 1 the
// calls returned before the bus could have moved the data. Then the round trip of one GPIO_Read
// right after the stream against the 125 us bus frame: whatever of the stream the bus still has
// to clock lands on it; and the writes and that read together against the bus time. Nothing is
// selected, so the bus carries the clock alone. It prints the figures and asserts nothing about
// them.
//
// A read that outlasts the library's 5 s read timeout returns "no byte"; the sample is then
// asked again (its answer is the first one back), the time counts up to the first answer, and
// the channel is initialised afresh to drop the answer left over.
//
// Run it through `make bench`, which points the library at the simulator with a real-timing
// configuration (bench/data/link-real.json); an optional argument sets the runs at 30 MHz. At
// 1 MHz the bus alone takes 8.4 s a stream, so that clock gets one run. The argument `quick`
// (`make bench-smoke`) makes it one run at 30 MHz and a 64 KiB stream at 1 MHz: a run that shows
// the program works, not the figures of the measured one.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_channel.h"
#include "spibridge.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kFrameUs = 125.0;  // the bus frame of the high-speed chips
constexpr uint32_t kStreamBytes = 1u << 20;
constexpr StatusCode kNoByte = 4;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class Stream {
  public:
    bool open() { return channel_.open(); }
    bool init(uint32_t clockHz) { return channel_.init(clockHz, 16); }
    uint32_t clockHz() const { return channel_.clockHz(); }

    bool write(bool transaction, const std::vector<uint8_t> &data) {
        const auto size = static_cast<uint32_t>(data.size());
        if (transaction) {
            const SpiSegment out{data.data(), nullptr, size, 0, 0};
            return SPI_Transfer(channel_.handle(), &out, 1, nullptr, nullptr) == 0;
        }
        uint32_t moved = 0;
        return SPI_Write(channel_.handle(), data.data(), size, &moved, 0) == 0 && moved == size;
    }

    // Seconds until a pin sample asked now is answered, and how many reads timed out first;
    // a negative time when a read fails otherwise.
    double sampleAfter(int &timeouts) {
        timeouts = 0;
        const Clock::time_point start = Clock::now();
        for (;;) {
            uint8_t levels = 0;
            const StatusCode status = GPIO_Read(channel_.handle(), &levels);
            if (status == 0) {
                break;
            }
            if (status != kNoByte || ++timeouts > 10) {
                return -1;
            }
        }
        const double seconds = secondsSince(start);
        // Each read that timed out left one more sample's answer on its way.
        if (timeouts > 0 && !init(channel_.clockHz())) {
            return -1;
        }
        return seconds;
    }

  private:
    BenchChannel channel_{"stream_bench"};
};

}  // namespace

int main(int argc, char **argv) {
    const bool quick = argc > 1 && std::string(argv[1]) == "quick";
    const int fastRuns = quick ? 1 : argc > 1 ? std::atoi(argv[1]) : 3;
    if (fastRuns <= 0) {
        std::fprintf(stderr, "usage: stream_bench [RUNS | quick]\n");
        return 2;
    }
    Stream s;
    if (!s.open()) {
        return 1;
    }
    std::vector<uint8_t> stream(kStreamBytes);
    for (size_t i = 0; i < stream.size(); ++i) {
        stream[i] = static_cast<uint8_t>(i * 37 + 5);
    }
    std::printf(
        "%s written without reading, real timing; write calls / bus time, then one "
        "GPIO_Read / %.0f us frame:\n",
        quick ? "1 MiB at 30 MHz, 64 KiB at 1 MHz," : "1 MiB", kFrameUs);
    for (const uint32_t clock : {30000000u, 1000000u}) {
        if (!s.init(clock)) {
            std::fprintf(stderr, "stream_bench: could not initialise channel 0\n");
            return 1;
        }
        const bool fast = clock == 30000000u;
        const std::vector<uint8_t> data(stream.begin(),
                                        stream.begin() + (quick && !fast ? 65536 : kStreamBytes));
        const double busSeconds = static_cast<double>(data.size()) * 8.0 / s.clockHz();
        const int runs = fast ? fastRuns : 1;
        for (const bool transaction : {false, true}) {
            for (int run = 0; run < runs; ++run) {
                const Clock::time_point start = Clock::now();
                if (!s.write(transaction, data)) {
                    std::fprintf(stderr, "stream_bench: the stream failed\n");
                    return 1;
                }
                const double writeSeconds = secondsSince(start);
                int timeouts = 0;
                const double sampleSeconds = s.sampleAfter(timeouts);
                if (sampleSeconds < 0) {
                    std::fprintf(stderr, "stream_bench: the sample after the stream failed\n");
                    return 1;
                }
                std::printf(
                    "  %2u MHz %-12s writes %7.3f s / bus %7.3f s = %6.3f; then GPIO_Read %8.1f "
                    "frames; both / bus %6.3f",
                    s.clockHz() / 1000000, transaction ? "SPI_Transfer" : "SPI_Write", writeSeconds,
                    busSeconds, writeSeconds / busSeconds, sampleSeconds * 1e6 / kFrameUs,
                    (writeSeconds + sampleSeconds) / busSeconds);
                if (timeouts > 0) {
                    std::printf(" (%d read timeout%s first)", timeouts, timeouts > 1 ? "s" : "");
                }
                std::printf("\n");
            }
        }
    }
    return 0;
}
