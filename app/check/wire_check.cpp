#include "wire_check.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

// Every clock and size in a row follows from bus time: a full row clocks about a quarter of a
// second of bulk data and a fiftieth of a second through SPI_ReadWrite, whatever the rate, so
// slow clocks do not make the check long and fast ones still move enough to time.
uint32_t Clamp(uint64_t value, uint32_t low, uint32_t high) {
    return static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(value, low), high));
}

// A little over one command's 65536 bytes, so the classic calls' second piece is checked too.
constexpr uint32_t kPieceAndABit = 65536 + 4096;

// A short latency timer: each SPI_ReadWrite waits for it, as its answer is not flushed.
constexpr uint8_t kLatencyMs = 2;
// Chip select 0 an output, released high, while the checks run; every line an input after the
// close, so the channel leaves nothing driven on the board.
constexpr uint32_t kPinWord = 0x00000808;

// The bits of a transaction's bit segment: a byte and five bits, which come in at the low bits
// of the second byte.
constexpr uint32_t kSegmentBits = 13;
constexpr uint32_t kFillBytes = 16;

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

uint32_t CheckSizes::classicBytes(uint32_t clockHz) const {
    return quick ? 256 : Clamp(clockHz / 400, 256, kPieceAndABit);
}

uint32_t CheckSizes::bulkBytes(uint32_t clockHz) const {
    return quick ? Clamp(clockHz / 1024, 1024, 32768) : Clamp(clockHz / 32, 4096, 1 << 20);
}

std::string ClockText(uint32_t clockHz) {
    char text[32];
    if (clockHz >= 1000000) {
        std::snprintf(text, sizeof text, "%.3f MHz", clockHz / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.1f kHz", clockHz / 1e3);
    }
    return text;
}

WireCheck::WireCheck(DeviceHandle handle, const CheckSizes &sizes, uint32_t seed)
    : handle_(handle), sizes_(sizes), random_(seed) {}

void WireCheck::fill(std::vector<uint8_t> &bytes) {
    for (size_t i = 0; i < bytes.size(); i += 4) {
        const uint32_t r = random_();
        for (size_t k = 0; k < 4 && i + k < bytes.size(); ++k) {
            bytes[i + k] = static_cast<uint8_t>(r >> (8 * k));
        }
    }
}

void WireCheck::problem(const std::string &text) {
    if (firstProblem_.empty()) {
        firstProblem_ = "mode " + std::to_string(row_->mode) +
                        (row_->clockHz ? " at " + ClockText(row_->clockHz) : std::string()) + ", " +
                        text;
    }
}

bool WireCheck::succeeded(const char *call, StatusCode status) {
    if (status == 0) {
        return true;
    }
    ++failedCalls_;
    const std::string text = std::string(call) + " returned " + std::to_string(status) + " (" +
                             Infra_StatusName(status) + ")";
    if (row_->failedCall.empty()) {
        row_->failedCall = text;
    }
    problem(text);
    return false;
}

void WireCheck::compare(const char *call, const uint8_t *expected, const uint8_t *got, size_t n,
                        size_t arrived, uint8_t lastMask) {
    arrived = std::min(arrived, n);
    for (size_t i = 0; i < arrived; ++i) {
        const uint8_t mask = i + 1 == n ? lastMask : 0xFF;
        const uint8_t wrong = static_cast<uint8_t>((got[i] ^ expected[i]) & mask);
        ++received_;
        allHigh_ = allHigh_ && (got[i] & mask) == mask;
        allLow_ = allLow_ && (got[i] & mask) == 0;
        allInverted_ = allInverted_ && wrong == mask;
        if (wrong != 0) {
            ++row_->errors;
            char text[96];
            std::snprintf(text, sizeof text, "byte %s came back 0x%02X, expected 0x%02X",
                          std::to_string(i).c_str(), got[i] & mask, expected[i] & mask);
            problem(std::string(call) + ": " + text);
        }
    }
    if (arrived < n) {
        row_->errors += n - arrived;
        problem(std::string(call) + ": " + std::to_string(arrived) + " of " + std::to_string(n) +
                " bytes came back");
    }
    row_->checked += n;
}

// SPI_ReadWrite returns what it clocked out. SPI_Write clocks out and reads nothing; after it
// data out rests at the last bit written, and SPI_Read, which clocks with data out left alone,
// reads that level in every bit.
void WireCheck::classicCalls() {
    const uint32_t n = sizes_.classicBytes(row_->clockHz);
    std::vector<uint8_t> out(n), in(n);
    fill(out);
    // What a failed call did not bring back counts as missing.
    uint32_t moved = 0;
    const bool duplex =
        succeeded("SPI_ReadWrite", SPI_ReadWrite(handle_, in.data(), out.data(), n, &moved, 0));
    compare("SPI_ReadWrite", out.data(), in.data(), n, duplex ? moved : 0);
    const uint32_t k = sizes_.levelBytes();
    for (const uint8_t level : {uint8_t{0x00}, uint8_t{0xFF}}) {
        std::vector<uint8_t> written(k), read(k);
        fill(written);
        written.back() = static_cast<uint8_t>((written.back() & 0xFE) | (level & 1));
        uint32_t wrote = 0;
        if (!succeeded("SPI_Write", SPI_Write(handle_, written.data(), k, &wrote, 0))) {
            continue;
        }
        if (wrote < k) {
            ++failedCalls_;
            problem("SPI_Write: " + std::to_string(wrote) + " of " + std::to_string(k) +
                    " bytes went out");
            continue;
        }
        uint32_t got = 0;
        const bool clocked = succeeded("SPI_Read", SPI_Read(handle_, read.data(), k, &got, 0));
        const std::vector<uint8_t> expected(k, level);
        compare("SPI_Read", expected.data(), read.data(), k, clocked ? got : 0);
    }
}

// One transaction of four segments: random bytes full duplex, a byte and five bits, and the
// two fill bytes clocked out without transmit data.
void WireCheck::transaction() {
    const uint32_t n = sizes_.classicBytes(row_->clockHz);
    std::vector<uint8_t> out(n), in(n), bitsOut(2), bitsIn(2);
    std::vector<uint8_t> zeros(kFillBytes), ones(kFillBytes);
    fill(out);
    fill(bitsOut);
    const SpiSegment segments[] = {
        {out.data(), in.data(), n, 0, 0},
        {bitsOut.data(), bitsIn.data(), kSegmentBits, XFER_BITS, 0},
        {nullptr, zeros.data(), kFillBytes, XFER_FILL_ZERO, 0},
        {nullptr, ones.data(), kFillBytes, 0, 0},
    };
    uint32_t done = 0;
    succeeded("SPI_Transfer", SPI_Transfer(handle_, segments, 4, &done, nullptr));
    // Segments done are whole; the others count as missing.
    compare("SPI_Transfer", out.data(), in.data(), n, done > 0 ? n : 0);
    const uint8_t bitsExpected[2] = {bitsOut[0], static_cast<uint8_t>(bitsOut[1] >> 3)};
    compare("SPI_Transfer (bits)", bitsExpected, bitsIn.data(), 2, done > 1 ? 2 : 0, 0x1F);
    const std::vector<uint8_t> zero(kFillBytes, 0x00), one(kFillBytes, 0xFF);
    compare("SPI_Transfer (fill 0x00)", zero.data(), zeros.data(), kFillBytes,
            done > 2 ? kFillBytes : 0);
    compare("SPI_Transfer (fill 0xFF)", one.data(), ones.data(), kFillBytes,
            done > 3 ? kFillBytes : 0);
}

// The median of 1-byte transactions: what a short exchange costs, host and link included.
void WireCheck::roundTrip() {
    std::vector<double> times;
    for (uint32_t i = 0; i < sizes_.roundTrips(); ++i) {
        std::vector<uint8_t> out(1), in(1);
        fill(out);
        const SpiSegment segment{out.data(), in.data(), 1, 0, 0};
        uint32_t done = 0;
        const auto start = std::chrono::steady_clock::now();
        const StatusCode status = SPI_Transfer(handle_, &segment, 1, &done, nullptr);
        const auto took = std::chrono::steady_clock::now() - start;
        if (!succeeded("SPI_Transfer (1 byte)", status)) {
            compare("SPI_Transfer (1 byte)", out.data(), in.data(), 1, 0);
            return;
        }
        times.push_back(Seconds(took) * 1e6);
        compare("SPI_Transfer (1 byte)", out.data(), in.data(), 1, done);
    }
    std::sort(times.begin(), times.end());
    row_->roundTripUs = times[times.size() / 2];
}

// One large transaction, timed from the call to its return: its answers are all back by then.
void WireCheck::bulk() {
    const uint32_t n = sizes_.bulkBytes(row_->clockHz);
    std::vector<uint8_t> out(n), in(n);
    fill(out);
    const SpiSegment segment{out.data(), in.data(), n, 0, 0};
    uint32_t done = 0;
    const auto start = std::chrono::steady_clock::now();
    const StatusCode status = SPI_Transfer(handle_, &segment, 1, &done, nullptr);
    const double seconds = Seconds(std::chrono::steady_clock::now() - start);
    if (succeeded("SPI_Transfer (bulk)", status) && seconds > 0) {
        row_->bulkBytesPerS = n / seconds;
    }
    compare("SPI_Transfer (bulk)", out.data(), in.data(), n, done > 0 ? n : 0);
}

bool WireCheck::runRow(uint32_t mode, uint32_t clockHz, RowFigures *row) {
    *row = RowFigures{};
    row->mode = mode;
    row_ = row;
    SpiChannelConfig config{};
    config.clockHz = clockHz;
    config.latencyMs = kLatencyMs;
    config.options = mode | CFG_CS_ACTIVE_LOW | CFG_CLOCK_AT_MOST;
    config.pinWord = kPinWord;
    if (!succeeded("SPI_InitChannel", SPI_InitChannel(handle_, &config))) {
        return false;
    }
    if (holdGpio_ && !succeeded("GPIO_Write", GPIO_Write(handle_, gpioDirection_, gpioValue_))) {
        return false;
    }
    uint32_t actual = 0;
    if (!succeeded("SPI_GetClock", SPI_GetClock(handle_, &actual, nullptr))) {
        return false;
    }
    row->clockHz = actual;
    // No chip select is asserted: the wire is connected, not selected.
    classicCalls();
    transaction();
    roundTrip();
    bulk();
    checked_ += row->checked;
    errors_ += row->errors;
    return true;
}
