// The resources of the shipped Windows program, read from its file with the
// program's own reader (FindResource, LoadResource, LockResource):
// each is present under its name and type and holds the right kind of data,
// and the stored OS image passes the start-up check.
//
//   resource_check <program.exe>

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "resources/ModuleResource_windows.h"
#include "resources/ResourceIds.h"
#include "update/Image.h"

namespace {

std::string program;

struct Resource {
    const char* what;
    LPCSTR type;
    LPCSTR name;
    // The first bytes the data must start with (empty: any).
    std::string start;
};

class CResourceTest : public testing::TestWithParam<Resource> {
protected:
    void SetUp() override
    {
        module = LoadLibraryExA(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module, nullptr) << "cannot open " << program << ": error " << GetLastError();
    }
    void TearDown() override
    {
        if (module)
            FreeLibrary(module);
    }

    // The bytes of a resource, read with the program's own reader; empty
    // when a step fails.
    std::string Bytes(LPCSTR type, LPCSTR name)
    {
        Resources::ByteRange bytes;
        if (Resources::LoadModuleResource(module, type, name, bytes) != Resources::ImageLoad::Loaded)
            return {};
        return std::string(reinterpret_cast<const char*>(bytes.data), bytes.size);
    }

    HMODULE module = nullptr;
};

TEST_P(CResourceTest, IsPresentWithItsData)
{
    const Resource& resource = GetParam();
    const std::string bytes = Bytes(resource.type, resource.name);
    ASSERT_FALSE(bytes.empty()) << resource.what << " is missing";
    EXPECT_EQ(bytes.compare(0, resource.start.size(), resource.start), 0) << resource.what;
}

INSTANTIATE_TEST_SUITE_P(
    Program, CResourceTest,
    testing::Values(Resource{"layout", MAKEINTRESOURCEA(10), VELMO_LAYOUT_NAME, "<?xml"},
                    Resource{"logo", MAKEINTRESOURCEA(10), VELMO_LOGO_NAME, std::string("\x89PNG\r\n\x1a\n", 8)},
                    // A group icon: reserved 0, type 1 (icon).
                    Resource{"icon", MAKEINTRESOURCEA(14), VELMO_APPICON_NAME, std::string("\0\0\1\0", 4)},
                    Resource{"version record", MAKEINTRESOURCEA(16), MAKEINTRESOURCEA(1), ""},
                    Resource{"manifest", MAKEINTRESOURCEA(24), MAKEINTRESOURCEA(1), ""}),
    [](const testing::TestParamInfo<Resource>& info) {
        std::string name = info.param.what;
        for (char& c : name)
            if (c == ' ')
                c = '_';
        return name;
    });

TEST_F(CResourceTest, StoredImagePassesTheStartUpCheck)
{
    const std::string image = Bytes(VELMO_OS_IMAGE_TYPE, MAKEINTRESOURCEA(VELMO_OS_IMAGE_ID));
    ASSERT_FALSE(image.empty()) << "no BIN 101";
    const ImageCheck check =
        CheckStoredImage(reinterpret_cast<const std::uint8_t*>(image.data()), static_cast<std::uint32_t>(image.size()));
    EXPECT_TRUE(check.ok) << check.statusText;
    EXPECT_EQ(check.versionText, "v1.22");
}

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: resource_check <program.exe>\n");
        return 2;
    }
    program = argv[1];
    return RUN_ALL_TESTS();
}
