// Bulk data against the bus rate, in real timing on a high-speed chip: one large read, write and
// full-duplex transfer per path (the classic calls SPI_Read, SPI_Write and SPI_ReadWrite, and one
// SPI_Transfer segment each way) at 30, 6 and 1 MHz, each framed by chip select on an echo
// device. It prints the wall time of the call against the bus time of its data (bytes * 8 /
// clock) as a ratio of the bus rate reached, the count the call moved and its status, and checks
// that the bytes a full-duplex transfer got back are the echo of those sent. It asserts nothing.
// A write returns once the chip's command buffer has taken its last byte, up to a buffer's worth
// (4 KiB here) before the bus is done, so a write can show a little above 100 %.
//
// Then the slow cases, whose bus time is longer than the driver's 5 s timeouts: a 64 KiB SPI_Read
// at 50 kHz (10.5 s) and a 64 KiB full-duplex SPI_Transfer at 100 kHz (5.2 s): that they
// complete, and in how long.
//
// Run it through `make bench`, which points the library at the simulator with a real-timing
// configuration (bench/data/link-real.json). The sizes give each run a few seconds of bus time:
// 16 MiB at 30 MHz, 4 MiB at 6 MHz, 512 KiB at 1 MHz; an argument `quick` divides them by 16
// and leaves the slow cases out.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_channel.h"
#include "spibridge.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Path { Classic, Transaction };
enum class Direction { Read, Write, Duplex };

const char *name(Path p, Direction d) {
    static const char *const names[2][3] = {
        {"SPI_Read", "SPI_Write", "SPI_ReadWrite"},
        {"SPI_Transfer in", "SPI_Transfer out", "SPI_Transfer duplex"}};
    return names[static_cast<int>(p)][static_cast<int>(d)];
}

struct Run {
    StatusCode status;
    uint32_t moved;
    double seconds;
    bool echoed;  // full duplex: every byte back is the one sent before it
};

class Bulk {
  public:
    bool open() { return channel_.open(); }
    bool init(uint32_t clockHz) { return channel_.init(clockHz, 2); }

    Run run(Path path, Direction direction, const std::vector<uint8_t> &out) {
        const auto size = static_cast<uint32_t>(out.size());
        in_.assign(out.size(), 0);
        Run r{};
        const auto start = Clock::now();
        if (path == Path::Classic) {
            const uint32_t frame = XFER_CS_ASSERT | XFER_CS_RELEASE;
            switch (direction) {
                case Direction::Read:
                    r.status = SPI_Read(channel_.handle(), in_.data(), size, &r.moved, frame);
                    break;
                case Direction::Write:
                    r.status = SPI_Write(channel_.handle(), out.data(), size, &r.moved, frame);
                    break;
                case Direction::Duplex:
                    r.status = SPI_ReadWrite(channel_.handle(), in_.data(), out.data(), size,
                                             &r.moved, frame);
                    break;
            }
        } else {
            const bool reads = direction != Direction::Write;
            const bool writes = direction != Direction::Read;
            const SpiSegment segment{writes ? out.data() : nullptr, reads ? in_.data() : nullptr,
                                     size, XFER_CS_ASSERT | XFER_CS_RELEASE, 0};
            uint32_t done = 0;
            r.status = SPI_Transfer(channel_.handle(), &segment, 1, &done, nullptr);
            r.moved = done == 1 ? size : 0;
        }
        r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        r.echoed = direction == Direction::Duplex && r.moved == size &&
                   std::memcmp(in_.data() + 1, out.data(), size - 1) == 0;
        return r;
    }

  private:
    BenchChannel channel_{"bulk_bench"};
    std::vector<uint8_t> in_;
};

}  // namespace

int main(int argc, char **argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "quick") == 0;
    struct Rate {
        uint32_t hz;
        uint32_t bytes;
    };
    const Rate rates[] = {{30000000, 16u << 20}, {6000000, 4u << 20}, {1000000, 512u << 10}};
    Bulk bulk;
    if (!bulk.open()) {
        return 1;
    }
    std::printf(
        "Bulk transfers, real timing; bus rate reached = bus time of the bytes / wall "
        "time of the call:\n");
    for (const Rate &rate : rates) {
        const uint32_t bytes = quick ? rate.bytes / 16 : rate.bytes;
        std::vector<uint8_t> out(bytes);
        for (uint32_t i = 0; i < bytes; ++i) {
            out[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
        }
        if (!bulk.init(rate.hz)) {
            return 1;
        }
        const double busSeconds = static_cast<double>(bytes) * 8.0 / rate.hz;
        for (Path path : {Path::Classic, Path::Transaction}) {
            for (Direction direction : {Direction::Read, Direction::Write, Direction::Duplex}) {
                const Run r = bulk.run(path, direction, out);
                std::printf(
                    "  %2u MHz %-19s %8u bytes: %6.3f s / bus %6.3f s = %5.1f %% of the "
                    "bus rate; status %u, moved %u%s\n",
                    rate.hz / 1000000, name(path, direction), bytes, r.seconds, busSeconds,
                    100.0 * busSeconds / r.seconds, r.status, r.moved,
                    direction == Direction::Duplex ? (r.echoed ? ", echo right" : ", ECHO WRONG")
                                                   : "");
                if (r.status != 0) {
                    // Start the next run from a channel in a known state.
                    bulk.init(rate.hz);
                }
            }
        }
    }
    if (quick) {
        return 0;
    }
    std::printf("Slow clocks, bus time beyond the 5 s driver timeouts:\n");
    struct Slow {
        uint32_t hz;
        Path path;
        Direction direction;
    };
    const std::vector<uint8_t> out(65536, 0x3C);
    for (const Slow slow : {Slow{50000, Path::Classic, Direction::Read},
                            Slow{100000, Path::Transaction, Direction::Duplex}}) {
        if (!bulk.init(slow.hz)) {
            return 1;
        }
        const double busSeconds = 65536.0 * 8.0 / slow.hz;
        const Run r = bulk.run(slow.path, slow.direction, out);
        std::printf(
            "  %3u kHz %-19s 65536 bytes: %6.3f s / bus %6.3f s = %5.1f %%; status %u, "
            "moved %u\n",
            slow.hz / 1000, name(slow.path, slow.direction), r.seconds, busSeconds,
            100.0 * busSeconds / r.seconds, r.status, r.moved);
    }
    return 0;
}
