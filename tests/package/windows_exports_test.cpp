// The export tables of the Windows products as the loader reads them. The loader finds a name
// by binary search over the table's name list, so a list out of ascending byte order hides some
// of its names from GetProcAddress although the list holds them all. Each product is loaded
// from this program's folder (the build puts all of them there) and checked against the export
// list it is built from.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The names in the global section of a linker version script, in its order.
std::vector<std::string> exportList(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    const auto begin = all.find("global:");
    const auto end = all.find("local:");
    std::vector<std::string> names;
    if (begin == std::string::npos || end == std::string::npos || end < begin) {
        ADD_FAILURE() << path << " has no global section";
        return names;
    }
    const std::string globals = all.substr(begin, end - begin);
    const std::regex name("([A-Za-z_][A-Za-z0-9_]*)[ \t]*;");
    for (auto it = std::sregex_iterator(globals.begin(), globals.end(), name);
         it != std::sregex_iterator(); ++it) {
        names.push_back((*it)[1]);
    }
    return names;
}

// The library's names as the platform shows them: 32-bit Windows knows its one standard-call
// function by the decorated name, with the byte count of its two arguments.
std::vector<std::string> libraryNames() {
    std::vector<std::string> names = exportList(SPIBRIDGE_EXPORT_LIST);
    if (sizeof(void *) == 4) {
        std::replace(names.begin(), names.end(), std::string("Infra_TestFunction"),
                     std::string("_Infra_TestFunction@8"));
    }
    return names;
}

std::string programFolder() {
    std::vector<char> path(MAX_PATH);
    for (;;) {
        const DWORD length =
            GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            std::string full(path.data(), length);
            return full.substr(0, full.find_last_of("\\/") + 1);
        }
        path.resize(path.size() * 2);
    }
}

// A product loaded for the length of one test.
class Module {
  public:
    explicit Module(const std::string &file)
        : handle_(LoadLibraryA((programFolder() + file).c_str())) {}
    ~Module() {
        if (handle_ != nullptr) {
            FreeLibrary(handle_);
        }
    }
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    HMODULE get() const { return handle_; }

    // The export table's name list, in the order the loader searches it.
    std::vector<std::string> nameTable() const {
        const auto *base = reinterpret_cast<const unsigned char *>(handle_);
        const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
        const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
        const IMAGE_DATA_DIRECTORY &entry =
            nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
        std::vector<std::string> names;
        if (entry.Size == 0) {
            return names;
        }
        const auto *directory =
            reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + entry.VirtualAddress);
        const auto *offsets = reinterpret_cast<const DWORD *>(base + directory->AddressOfNames);
        for (DWORD i = 0; i < directory->NumberOfNames; ++i) {
            names.emplace_back(reinterpret_cast<const char *>(base + offsets[i]));
        }
        return names;
    }

  private:
    HMODULE handle_;
};

struct Product {
    const char *name;  // for the test's name
    const char *file;
    std::vector<std::string> (*expected)();
};

std::vector<std::string> driverNames() {
    return exportList(USBBRIDGE_EXPORT_LIST);
}

const Product kProducts[] = {
    {"Library", "spibridge.dll", libraryNames},
    // The console, the adapter check and the command-line tool carry the library and show the
    // same functions.
    {"Console", "spibridge-gyro.exe", libraryNames},
    {"Check", "spibridge-check.exe", libraryNames},
    {"Cli", "spibridge.exe", libraryNames},
    {"Driver", "usbbridge.dll", driverNames},
};

class ExportTable : public testing::TestWithParam<Product> {};

// Strictly ascending by bytes (as strcmp compares), so also no name twice, and exactly the
// names of the export list.
TEST_P(ExportTable, HoldsTheListedNamesInLoaderOrder) {
    const Module module(GetParam().file);
    ASSERT_NE(module.get(), nullptr) << "cannot load " << GetParam().file;
    const std::vector<std::string> table = module.nameTable();
    for (size_t i = 1; i < table.size(); ++i) {
        EXPECT_LT(table[i - 1], table[i]) << "entries " << i - 1 << " and " << i;
    }
    std::vector<std::string> expected = GetParam().expected();
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> sorted = table;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, expected);
}

TEST_P(ExportTable, FindsEveryListedNameAtRunTime) {
    const Module module(GetParam().file);
    ASSERT_NE(module.get(), nullptr) << "cannot load " << GetParam().file;
    for (const std::string &name : GetParam().expected()) {
        EXPECT_NE(GetProcAddress(module.get(), name.c_str()), nullptr) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Products, ExportTable, testing::ValuesIn(kProducts),
                         [](const testing::TestParamInfo<Product> &product) {
                             return std::string(product.param.name);
                         });

// Found by its exported name, the self-test is the standard-call function of two arguments:
// called in that form it stores value + 100.
TEST(ExportedSelfTest, RunsUnderItsExportedName) {
    const Module module("spibridge.dll");
    ASSERT_NE(module.get(), nullptr);
    const char *name = sizeof(void *) == 4 ? "_Infra_TestFunction@8" : "Infra_TestFunction";
    using SelfTest = std::uint32_t(__stdcall *)(std::uint32_t, std::uint32_t *);
    const auto selfTest =
        reinterpret_cast<SelfTest>(reinterpret_cast<void *>(GetProcAddress(module.get(), name)));
    ASSERT_NE(selfTest, nullptr) << name;
    std::uint32_t result = 0;
    EXPECT_EQ(selfTest(4294967295u, &result), 0u);
    EXPECT_EQ(result, 99u);
}

}  // namespace
