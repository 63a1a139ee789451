// The built programs carry this platform's instructions to the user and none
// of the desktop platform's: the application's buttons, System Settings, the
// keychain, Cmd-Q. The desktop table is linked into this test only, so that
// each of its texts can be looked for in the programs' bytes.

#include "core/platform/instructions.hpp"
#include "support/desktop_words.hpp"
#include "support/helper_path.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <type_traits>

#include <elf.h>
#include <string.h>

namespace tolvex::e2e {
namespace {

using platform::Instructions;

// The table is texts only, so it reads as an array of them: a field added to
// one table is looked for without this test changing.
constexpr std::size_t kTexts = sizeof(Instructions) / sizeof(std::string_view);
static_assert(sizeof(Instructions) == kTexts * sizeof(std::string_view));
static_assert(std::is_trivially_copyable_v<Instructions>);

std::array<std::string_view, kTexts> texts_of(const Instructions& table) {
    return std::bit_cast<std::array<std::string_view, kTexts>>(table);
}

// The program's read-only data, where its literal texts are, each ended by
// a NUL.
std::string read_only_data(const char* path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string file(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(file.data(), static_cast<std::streamsize>(file.size()));
    Elf64_Ehdr header{};
    if (file.size() < sizeof header) {
        return {};
    }
    std::memcpy(&header, file.data(), sizeof header);
    const auto section = [&](std::size_t i) {
        Elf64_Shdr s{};
        std::memcpy(&s, file.data() + header.e_shoff + i * header.e_shentsize, sizeof s);
        return s;
    };
    const Elf64_Shdr names = section(header.e_shstrndx);
    std::string out;
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr s = section(i);
        if (std::string_view(file.data() + names.sh_offset + s.sh_name).starts_with(".rodata")) {
            out.append(file, s.sh_offset, s.sh_size);
        }
    }
    return out;
}

bool contains(const std::string& haystack, std::string_view needle) {
    return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

TEST(PlatformInstructions, TheProgramsCarryNoneOfTheDesktopPlatformsInstructions) {
    const auto desktop = texts_of(platform::kMacosInstructions);
    const auto here = texts_of(platform::kLinuxInstructions);
    EXPECT_EQ(&platform::instructions(), &platform::kLinuxInstructions);
    for (const char* path : {test::kTolvexPath, test::kInstalledHelperPath}) {
        SCOPED_TRACE(path);
        const std::string program = read_only_data(path);
        ASSERT_FALSE(program.empty()) << "no read-only data found";
        for (std::size_t i = 0; i < kTexts; ++i) {
            // This platform's table is in the program whole: the search sees
            // the texts it looks for.
            if (!here[i].empty()) {
                EXPECT_TRUE(contains(program, here[i])) << "missing: " << here[i];
            }
            // A desktop text as a whole literal (a short one may begin a
            // longer text of the desktop application's own commands).
            if (!desktop[i].empty() && desktop[i] != here[i]) {
                EXPECT_FALSE(contains(program, std::string(desktop[i]) + '\0')) << "found: " << desktop[i];
            }
        }
        // Nor does any other text send the user to the desktop application
        // or its system's settings.
        for (const std::string_view word :
             {"the Tolvex app", "Tolvex app's", "Open in Tolvex", "tolvex://open", "System Settings", "Login Items",
              "Cmd-Q", "System keychain", "OSStatus -67050", "this Mac", "Toolchain \xE2\x86\x92", "Settings \xE2\x86\x92"}) {
            EXPECT_FALSE(contains(program, word)) << "found: " << word;
        }
    }
}

// Nor does any text of this platform's own table name the desktop platform,
// wherever it is printed.
TEST(PlatformInstructions, NoTextOfThisPlatformsTableNamesTheDesktopPlatform) {
    const auto texts = texts_of(platform::kLinuxInstructions);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        for (const std::string& found : test::desktop_words_in(texts[i])) {
            ADD_FAILURE() << "text " << i << ": " << found;
        }
    }
}

} // namespace
} // namespace tolvex::e2e
