// The recovery file's format: what is written reads back the same, and a file that is not whole
// or not one (cut short, a byte changed, ranges out of order) is refused, never half taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recovery.h"

namespace {

using spiflash::Recovery;

Recovery Sample() {
    Recovery r;
    r.id[0] = 0xA5;
    r.id[1] = 0x5A;
    r.id[2] = 0x10;
    r.size = 65536;
    r.address = 0x7400;
    r.length = 2048;
    r.dataCrc = 0x1234abcd;
    r.ranges.push_back({0x7000, std::vector<uint8_t>(1024, 0x0A)});  // a '\n' in every byte
    r.ranges.push_back({0x7c00, std::vector<uint8_t>(1024, 0xFF)});
    return r;
}

TEST(RecoveryFile, ReadsBackWhatWasWrittenAndRefusesAnythingElse) {
    const std::vector<uint8_t> file = spiflash::EncodeRecovery(Sample());
    Recovery back;
    std::string why;
    ASSERT_TRUE(spiflash::DecodeRecovery(file, &back, &why)) << why;
    EXPECT_EQ(spiflash::EncodeRecovery(back), file);
    EXPECT_EQ(back.ranges.size(), 2u);
    EXPECT_EQ(back.address, 0x7400u);
    EXPECT_EQ(spiflash::Crc32(reinterpret_cast<const uint8_t *>("123456789"), 9), 0xCBF43926u);

    const auto changed = [&](size_t at, uint8_t to) {
        std::vector<uint8_t> f = file;
        f[at] = to;
        return f;
    };
    const std::string text(file.begin(), file.end());
    Recovery swapped = Sample();
    std::swap(swapped.ranges[0], swapped.ranges[1]);
    struct Case {
        const char *what;
        std::vector<uint8_t> file;
    };
    const Case cases[] = {
        {"empty", {}},
        {"cut in its bytes", std::vector<uint8_t>(file.begin(), file.begin() + 600)},
        {"without its check line", std::vector<uint8_t>(file.begin(), file.end() - 15)},
        {"a kept byte changed", changed(text.find("bytes\n") + 6 + 100, 0x0B)},
        {"another program's", changed(0, 'S')},
        {"ranges out of order", spiflash::EncodeRecovery(swapped)},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(spiflash::DecodeRecovery(c.file, &back, &why)) << c.what;
    }
}

}  // namespace
