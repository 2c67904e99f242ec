// SPI protocol layer: what the classic calls (spi.cpp) and transactions (transaction.cpp) share,
// the low pin byte with its chip-select lines and the command that drives it.
#ifndef SPIBRIDGE_SPI_H
#define SPIBRIDGE_SPI_H

#include <cstdint>

#include "spibridge.h"
#include "state.h"

// Low GPIO byte lines: 0 clock, 1 data out, 2 data in; chip-select line n is line 3 + n.
constexpr uint8_t PIN_CLOCK = 0x01;
constexpr uint8_t PIN_DATA_OUT = 0x02;
constexpr uint8_t PIN_DATA_IN = 0x04;
constexpr uint8_t PIN_FIRST_CS = 0x08;
constexpr uint32_t CS_LINE_COUNT = 5;

// The low pin byte as the SPI layer keeps it: value byte in bits 8-15, direction byte in 0-7.
inline uint8_t Spi_ValueByte(uint16_t pins) {
    return static_cast<uint8_t>(pins >> 8);
}
inline uint8_t Spi_DirectionByte(uint16_t pins) {
    return static_cast<uint8_t>(pins & 0xFF);
}
inline uint16_t Spi_PinState(uint8_t value, uint8_t direction) {
    return static_cast<uint16_t>((value << 8) | direction);
}

inline uint32_t Spi_CsLine(uint32_t options) {
    return (options & CFG_CS_LINE_MASK) >> 2;
}

// Lines 5 to 7 do not exist: 0x08 << 5 is 0x100, past the low byte and, in a pin word, onto
// the clock's level bit.
inline bool Spi_CsLineExists(uint32_t options) {
    return Spi_CsLine(options) < CS_LINE_COUNT;
}

// The chip-select line's bit in a pin byte; 0 for the lines that do not exist.
inline uint8_t Spi_CsMask(uint32_t options) {
    return Spi_CsLineExists(options) ? static_cast<uint8_t>(PIN_FIRST_CS << Spi_CsLine(options))
                                     : 0;
}

// `pins` with the chip-select line of `options` an output at its asserted or released level;
// the other lines as they were.
inline uint16_t Spi_CsPins(uint16_t pins, uint32_t options, bool asserted) {
    const uint8_t mask = Spi_CsMask(options);
    const bool high = asserted != ((options & CFG_CS_ACTIVE_LOW) != 0);
    const uint8_t value = high ? static_cast<uint8_t>(Spi_ValueByte(pins) | mask)
                               : static_cast<uint8_t>(Spi_ValueByte(pins) & ~mask);
    return Spi_PinState(value, static_cast<uint8_t>(Spi_DirectionByte(pins) | mask));
}

// Sends one set-low-pins command for `pins` to a held channel (Channel_Write).
StatusCode Spi_SendLowPins(ChannelEntry *entry, uint16_t pins);

#endif  // SPIBRIDGE_SPI_H
