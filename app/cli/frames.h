// The frames of `spibridge xfer` as their user writes and reads them: bytes in hex, or a count of
// bits with their value as a hexadecimal number, and the same forms for what comes back.
#ifndef SPIBRIDGE_CLI_FRAMES_H
#define SPIBRIDGE_CLI_FRAMES_H

#include <cstddef>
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

// What one frame received, as text made piece by piece as its segments' answers arrive, so a
// frame of any size is printed in constant memory: bytes as lowercase hex with one blank
// between them ("5c 02"), or with a size in bits the bits as one number, first bit most
// significant, one lowercase hex digit per started 4 bits (12 bits "dea", 3 bits "5").
class FrameText {
  public:
    // frameBits: the whole frame's size in bits, or 0 for a frame printed as bytes.
    explicit FrameText(uint64_t frameBits);

    // The text for one segment's answer as SPI_Transfer fills its buffer: `bits` bits (whole
    // bytes most significant bit first, a partial last byte in its low bits), or with a frame
    // printed as bytes, `bits` / 8 bytes.
    std::string Add(const uint8_t *buffer, uint64_t bits);

  private:
    bool bits_;
    bool first_ = true;
    int digit_ = 0;
    int digitBits_ = 0;  // bits in digit_, counting the zeros the number is padded with
};

#endif  // SPIBRIDGE_CLI_FRAMES_H
