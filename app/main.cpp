// velmo-update: the tool users run, on the system's USB bus (libusb on Linux,
// the maker's driver on Windows).

#include <memory>

#include "app/ImageTransferApp.h"
#include "log/RunLog.h"
#include "app/platform/SystemUSB.h"

namespace {

class CVelmoUpdateApp : public CImageTransferApp {
public:
    CVelmoUpdateApp()
        : CImageTransferApp(AppPlatform::CreateSystemUSBPlatform)
    {
        SetLogPath(RunLog::CRunLog::DefaultPath());
    }
};

} // namespace

wxIMPLEMENT_APP(CVelmoUpdateApp);
