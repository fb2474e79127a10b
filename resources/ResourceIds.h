#pragma once
// Names of the program's Windows resources, shared by the resource script and
// the code that finds them.

// The stored OS image: type "BIN", identifier 101.
#define VELMO_OS_IMAGE_TYPE "BIN"
#define VELMO_OS_IMAGE_ID 101
// The window's layout and the logo it names, as RCDATA.
#define VELMO_LAYOUT_NAME "GUI_XRC"
#define VELMO_LOGO_NAME "LOGO_PNG"
// The logo drawn at 1.5x and 2x, for windows at 144 and 192 DPI.
#define VELMO_LOGO_1_5X_NAME "LOGO_PNG_1_5X"
#define VELMO_LOGO_2X_NAME "LOGO_PNG_2X"
// The application icon.
#define VELMO_APPICON_NAME "APPICON"
