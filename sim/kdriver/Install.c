/*
 * velmo-kbus-install: installs the emulated instrument bus (velmokbus.sys)
 * into the current Wine prefix, from the INF beside the driver:
 *
 *   velmo-kbus-install <path of velmokbus.inf>
 *
 * Registers the root device "root\velmokbus\0" once (a later run finds it),
 * then installs the driver on it. Exit status 0 on success; otherwise one line
 * on stderr says which step failed and with which error.
 */
#include <windows.h>
#include <setupapi.h>
#include <newdev.h>
#include <stdio.h>

static const char hardwareId[] = "root\\velmokbus\0";
static const GUID noClass; /* the INF gives the class */

static int Fail(const char *step)
{
    fprintf(stderr, "velmo-kbus-install: %s failed (error %lu)\n", step, GetLastError());
    return 1;
}

int main(int argc, char **argv)
{
    char inf[MAX_PATH];
    SP_DEVINFO_DATA device;
    HDEVINFO set;
    BOOL reboot = FALSE;

    if (argc != 2) {
        fprintf(stderr, "usage: velmo-kbus-install <velmokbus.inf>\n");
        return 2;
    }
    if (!GetFullPathNameA(argv[1], sizeof inf, inf, NULL))
        return Fail("finding the INF");

    set = SetupDiCreateDeviceInfoList(NULL, NULL);
    if (set == INVALID_HANDLE_VALUE)
        return Fail("SetupDiCreateDeviceInfoList");
    device.cbSize = sizeof device;
    if (SetupDiCreateDeviceInfoA(set, "root\\velmokbus\\0", &noClass, NULL, NULL, 0, &device)) {
        if (!SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, (const BYTE *)hardwareId,
                                               sizeof hardwareId))
            return Fail("setting the hardware id");
        if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device))
            return Fail("registering the root device");
    } else if (GetLastError() != ERROR_DEVINST_ALREADY_EXISTS) {
        return Fail("SetupDiCreateDeviceInfoA");
    }
    SetupDiDestroyDeviceInfoList(set);

    if (!UpdateDriverForPlugAndPlayDevicesA(NULL, "root\\velmokbus", inf, INSTALLFLAG_FORCE, &reboot))
        return Fail("UpdateDriverForPlugAndPlayDevicesA");
    printf("velmo-kbus-install: installed%s\n", reboot ? " (the prefix asks for a restart)" : "");
    return 0;
}
