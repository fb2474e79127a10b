// The update claim's folder: only a folder of the user's own, that nobody
// else may write to, holds claims. A folder under /tmp may have been made by
// another user first, to hold a claim that keeps this user's tool off an
// instrument or to point the claim at a file elsewhere.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "usb/UpdateClaim.h"

namespace {

namespace fs = std::filesystem;
using namespace Olun::USB;

// Sets an environment variable for the test's time, or unsets it.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name(name)
    {
        if (const char* old = std::getenv(name))
            saved = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedVariable()
    {
        if (saved)
            setenv(name, saved->c_str(), 1);
        else
            unsetenv(name);
    }

private:
    const char* name;
    std::optional<std::string> saved;
};

struct ClaimFolderCase {
    const char* name;
    // Prepares <runtime>/velmo-update (the folder) before the claim.
    void (*prepare)(const fs::path& runtime, const fs::path& folder);
    bool claimed;
};

void PrintTo(const ClaimFolderCase& c, std::ostream* os) { *os << c.name; }

class ClaimFolder : public testing::TestWithParam<ClaimFolderCase> {};

TEST_P(ClaimFolder, HoldsClaimsOnlyWhenItIsTheUsersOwn)
{
    const auto& c = GetParam();
    const fs::path runtime = fs::path(testing::TempDir()) / ("claims-" + std::string(c.name));
    fs::remove_all(runtime);
    fs::create_directories(runtime);
    const fs::path folder = runtime / "velmo-update";
    c.prepare(runtime, folder);
    ScopedVariable own(kUpdateClaimFolderVariable, nullptr);
    ScopedVariable xdg("XDG_RUNTIME_DIR", runtime.c_str());

    const std::string busPath = std::string("9-") + c.name;
    EXPECT_EQ(ClaimForUpdate(busPath), c.claimed);
    EXPECT_FALSE(ClaimedByAnotherProcess(busPath)); // this process's own claim
    ReleaseUpdateClaim(busPath);
    fs::remove_all(runtime);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClaimFolder,
    testing::Values(
        ClaimFolderCase{"MadeByTheClaim", [](const fs::path&, const fs::path&) {}, true},
        ClaimFolderCase{"TheUsersOwn", [](const fs::path&, const fs::path& folder) { mkdir(folder.c_str(), 0700); },
                        true},
        ClaimFolderCase{"WritableByOthers",
                        [](const fs::path&, const fs::path& folder) {
                            mkdir(folder.c_str(), 0700);
                            chmod(folder.c_str(), 0777);
                        },
                        false},
        ClaimFolderCase{"ALinkToAFolder",
                        [](const fs::path& runtime, const fs::path& folder) {
                            mkdir((runtime / "elsewhere").c_str(), 0700);
                            fs::create_directory_symlink(runtime / "elsewhere", folder);
                        },
                        false},
        ClaimFolderCase{"TheClaimIsALink",
                        [](const fs::path& runtime, const fs::path& folder) {
                            mkdir(folder.c_str(), 0700);
                            std::FILE* target = std::fopen((runtime / "target").c_str(), "w");
                            std::fclose(target);
                            fs::create_symlink(runtime / "target", folder / "9-TheClaimIsALink.claim");
                        },
                        false}),
    [](const testing::TestParamInfo<ClaimFolderCase>& info) { return std::string(info.param.name); });

} // namespace

#endif
