// The libusb backend on a machine without the instrument: it starts, lists
// nothing, and refuses what it cannot do with the system's reasons.

#include "usb/platform/libusb/LibusbPlatform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

using namespace Olun::USB;

namespace {

// Each test builds its own CLibusbPlatform, so none depends on a handle or result left by another.
// One checks that the backend is ready before listing, one gives Open paths it must refuse, and
// one passes the handle calls a number that Open never returned. Failures are compared as errno
// values in systemError, the same numbers GetErrorText turns into words.
TEST(LibusbPlatformTest, EnumeratesNoInstrument) {
    CLibusbPlatform platform;
    ASSERT_TRUE(platform.IsReady()) << platform.GetErrorText(platform.GetInitError());
    for (auto cls : kInterfaceClasses) {
        // Starts with an entry so that the check below proves ListDevices empties the vector;
        // finding nothing and leaving it untouched would fail.
        std::vector<std::string> paths{"stale"};
        ASSERT_TRUE(platform.ListDevices(cls, paths));
        EXPECT_TRUE(paths.empty()) << static_cast<int>(cls);
    }
}

TEST(LibusbPlatformTest, OpeningWhatIsNotThereFails) {
    CLibusbPlatform platform;
    // ENOENT is expected where the path does not name an interface on a possible bus, ENODEV where
    // it does but no such device is present.
    const struct {
        const char* path;
        std::uint32_t error;
    } cases[] = {
        {"", ENOENT},
        {"/dev/bus/usb/001/002", ENOENT},     // no interface
        {"/dev/bus/usb/001/002:0x", ENOENT},  // trailing text
        {"/dev/bus/usb/999/002:0", ENOENT},   // no such bus number
        {"/dev/bus/usb/001/002:0", ENODEV},   // well-formed, but not on the bus
    };
    for (const auto& c : cases) {
        for (auto mode : {OpenMode::Query, OpenMode::Transfer}) {
            const OpenResult opened = platform.Open(c.path, mode);
            EXPECT_EQ(opened.status, OpenResult::Status::Failed) << c.path;
            EXPECT_EQ(opened.systemError, c.error) << c.path;
            EXPECT_EQ(opened.handle, kInvalidHandle) << c.path;
        }
    }
}

TEST(LibusbPlatformTest, CallsOnAHandleThatIsNotOpenFail) {
    CLibusbPlatform platform;
    // Nothing has been opened on this platform, so any number serves as an unknown handle.
    const DeviceHandle handle = 42;
    std::string name;
    std::uint8_t index = 0, bytes[64] = {};
    std::uint16_t number = 0;
    std::size_t count = 0;
    TransferRecord record;
    // A well-formed GET_DESCRIPTOR request for the 18-byte device descriptor (value 0x0100, low
    // byte first), so the handle is the only reason to refuse it.
    const std::uint8_t setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
    // The lambdas give calls with different parameters one type; a failure message's index is the
    // position here, 0 for Close and 8 for CancelTransfers.
    const std::function<PlatformStatus()> calls[] = {
        [&] { return platform.Close(handle); },
        [&] { return platform.GetDriverName(handle, name); },
        [&] { return platform.GetStringIndex(handle, StringKind::Product, index); },
        [&] { return platform.GetInterfaceNumber(handle, number); },
        [&] { return platform.FetchEventPacket(handle, bytes, count); },
        [&] { return platform.ControlTransfer(handle, setup, bytes, count); },
        [&] { return platform.StartRead(handle, bytes, sizeof(bytes), record); },
        [&] { return platform.StartWrite(handle, bytes, sizeof(bytes), record); },
        [&] { return platform.CancelTransfers(handle); },
    };
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        const PlatformStatus status = calls[i]();
        EXPECT_FALSE(status) << "call " << i;
        EXPECT_EQ(status.systemError, static_cast<std::uint32_t>(EBADF)) << "call " << i;
    }
    // Nothing was started on the record.
    EXPECT_EQ(platform.GetTransferResult(handle, record, false).status, TransferResult::Status::Failed);
    EXPECT_EQ(platform.GetErrorText(EACCES), std::strerror(EACCES));
    EXPECT_EQ(platform.GetErrorText(0), "");
}

} // namespace
