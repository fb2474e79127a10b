// velmo-update: the tool users run, on the USB bus through libusb.

#include <memory>

#include "app/ImageTransferApp.h"
#include "log/RunLog.h"
#include "usb/platform/libusb/LibusbPlatform.h"

namespace {

class CVelmoUpdateApp : public CImageTransferApp {
public:
    CVelmoUpdateApp()
        : CImageTransferApp([]() -> std::shared_ptr<Olun::USB::IPlatform> {
              return std::make_shared<Olun::USB::CLibusbPlatform>();
          })
    {
        SetLogPath(RunLog::CRunLog::DefaultPath());
    }
};

} // namespace

wxIMPLEMENT_APP(CVelmoUpdateApp);
