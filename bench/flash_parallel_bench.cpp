// spibridge-flash writing one image into the flashes of 1, 2 and 4 channels at once: the wall
// time of the whole program (start to exit) for N parts against its time for one, in real
// timing on simulated parts whose times never vary (page 700 us, 64 KiB erase 150 ms, 30 MHz),
// so every part has the same work and a ratio near 1 says the parts ran side by side. Each run
// starts from chips holding other data, so every part erases 1 MiB by 64 KiB blocks and
// programs its 4096 pages, then reads it back. One measured run; it prints figures and
// asserts nothing.
//
// Usage: flash_parallel_bench PATH-OF-SPIBRIDGE-FLASH [quick], with the simulated driver on the
// library path; it writes the simulator's configuration itself. `quick` (`make bench-smoke`)
// runs 64 KiB in instant timing: it shows the program works, its figures mean nothing.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern char **environ;

namespace {

constexpr int kChannels = 4;

void SaveRandom(const std::string &path, size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<char> bytes(size);
    for (char &b : bytes) {
        b = static_cast<char>(random());
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

// Two chips of two channels each, a 16 MiB flash on chip select 0 of every channel.
void WriteConfig(const std::string &path, const std::string &folder, bool quick) {
    std::ofstream config(path);
    config << R"({ "timing": ")" << (quick ? "instant" : "real") << R"(", "devices": [)";
    for (int i = 0; i < kChannels; ++i) {
        config << (i > 0 ? "," : "") << R"({ "type": 6, "locationId": ")" << (i < 2 ? "0x2" : "0x3")
               << (i % 2 + 1) << R"(", "serialNumber": "PB0)" << i
               << R"(", "flags": 2, "spi": [ { "device": "flash", "cs": 0, "size": 16777216,
                 "file": ")"
               << folder << "/chip" << i << R"(.bin", "writeBack": true, "spreadPercent": 0,
                 "busyUs": { "pageProgram": 700, "block64Erase": 150000 } } ] })";
    }
    config << "] }";
}

// The program's wall time for the image into the first `parts` channels; negative when it
// failed.
double Run(const std::string &program, const std::string &image, int parts) {
    std::vector<std::string> arguments = {program, "--quiet"};
    for (int i = 0; i < parts; ++i) {
        arguments.push_back("--channel");
        arguments.push_back(std::to_string(i));
    }
    arguments.push_back("write");
    arguments.push_back(image);
    std::vector<char *> pointers;
    for (std::string &a : arguments) {
        pointers.push_back(a.data());
    }
    pointers.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, pointers.data(), environ) != 0) {
        std::perror("posix_spawn");
        return -1;
    }
    int status = 0;
    waitpid(child, &status, 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && std::string(argv[2]) != "quick")) {
        std::fprintf(stderr, "usage: flash_parallel_bench PATH-OF-SPIBRIDGE-FLASH [quick]\n");
        return 2;
    }
    const bool quick = argc == 3;
    const size_t bytes = quick ? 64 * 1024 : 1024 * 1024;
    char folderTemplate[] = "/tmp/flash-parallel-XXXXXX";
    if (mkdtemp(folderTemplate) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string folder = folderTemplate;
    const std::string config = folder + "/config.json";
    WriteConfig(config, folder, quick);
    setenv("USBBRIDGE_SIM_CONFIG", config.c_str(), 1);
    unsetenv("USBBRIDGE_SIM_TRACE");
    unsetenv("SPIBRIDGE_LOG");
    const std::string image = folder + "/image.bin";
    std::printf("spibridge-flash write of %zu KiB into N parts at once, wall time (%s timing)\n",
                bytes / 1024, quick ? "instant" : "real");
    double one = 0;
    int failed = 0;
    for (const int parts : {1, 2, 4}) {
        // Every part holds other data than the image, so it erases and programs it all.
        SaveRandom(image, bytes, 100 + static_cast<unsigned>(parts));
        for (int i = 0; i < kChannels; ++i) {
            SaveRandom(folder + "/chip" + std::to_string(i) + ".bin", bytes,
                       200 + static_cast<unsigned>(parts));
        }
        const double seconds = Run(argv[1], image, parts);
        if (seconds < 0) {
            std::printf("  %d part(s): the write failed\n", parts);
            ++failed;
            continue;
        }
        if (parts == 1) {
            one = seconds;
        }
        std::printf("  %d part(s): %7.3f s, %.3f of one part's\n", parts, seconds,
                    one > 0 ? seconds / one : 0.0);
    }
    std::filesystem::remove_all(folder);
    return failed == 0 ? 0 : 1;
}
