// SPI protocol layer internals. The registry that maps every handle opened through
// SPI_OpenChannel to its stored channel configuration lives with the rest of the library's state.
#ifndef SPIBRIDGE_SPI_H
#define SPIBRIDGE_SPI_H

#include <cstdint>

#include "spibridge.h"
#include "state.h"

// The low pin byte as the SPI layer keeps it: value byte in bits 8-15, direction byte in 0-7.
inline uint8_t Spi_ValueByte(uint16_t pinState) {
    return static_cast<uint8_t>(pinState >> 8);
}
inline uint8_t Spi_DirectionByte(uint16_t pinState) {
    return static_cast<uint8_t>(pinState & 0xFF);
}
inline uint16_t Spi_PinState(uint8_t value, uint8_t direction) {
    return static_cast<uint16_t>((value << 8) | direction);
}

// The chip-select line's bit in a pin byte; 0 for the lines 5 to 7 that do not exist.
uint8_t Spi_CsMask(uint32_t options);

// Sends one set-low-pins command to a held channel (Engine_ChannelWrite).
StatusCode Spi_SendLowPins(ChannelEntry *entry, uint8_t value, uint8_t direction);

#endif  // SPIBRIDGE_SPI_H
