// The frames of `spibridge xfer` as their user writes and reads them: bytes in hex, or a count of
// bits with their value as a hexadecimal number, and the same forms for what comes back.
#ifndef SPIBRIDGE_CLI_FRAMES_H
#define SPIBRIDGE_CLI_FRAMES_H

#include <cstdint>
#include <string>
#include <vector>

// Bytes in hex: pairs of hex digits, blanks (spaces, tabs, line ends) allowed between pairs,
// and each group of pairs may start with 0x: "8f00", "0x8f 00", "8f\n00". At least one byte.
// False for anything else, with *bytes unspecified.
bool ParseHexBytes(const std::string &text, std::vector<uint8_t> *bytes);

// A frame counted in bits, BITS:HEX: BITS (decimal, from 1) bits of the number HEX, most
// significant bit first, as SPI_Transfer takes them with XFER_BITS: one byte per started 8 bits,
// a partial last byte in its high bits. HEX may have leading zeros and a 0x, and must fit in
// BITS bits. False for anything else.
bool ParseBitFrame(const std::string &text, std::vector<uint8_t> *bytes, uint32_t *bits);

// Received bytes as lowercase hex, one blank between bytes: "5c 02".
std::string HexBytes(const std::vector<uint8_t> &bytes);

// Appends the `bits` bits a bit-counted segment received, in the order they came, from a
// buffer as SPI_Transfer fills it: whole bytes most significant bit first, a partial last byte
// in its low bits.
void AppendReceivedBits(const std::vector<uint8_t> &buffer, uint32_t bits,
                        std::vector<bool> *received);

// Bits as a number, first bit most significant, in lowercase hex with one digit per started 4
// bits: 12 bits "dea", 3 bits "5".
std::string HexBits(const std::vector<bool> &bits);

#endif  // SPIBRIDGE_CLI_FRAMES_H
