// SPI protocol layer internals. The registry that maps every handle opened through
// SPI_OpenChannel to its stored channel configuration lives with the rest of the library's state.
#ifndef SPIBRIDGE_SPI_H
#define SPIBRIDGE_SPI_H

#include "spibridge.h"
#include "state.h"

#endif  // SPIBRIDGE_SPI_H
