#pragma once
// Key presses as the user makes them, through the X server (XTest), to the
// window that has the keyboard focus. Kept apart from the tests: Xlib's
// headers define names (Status, None, Bool) that the tests use.

namespace GuiTest {

// Presses and releases the key of X keysym `keyName` ("Escape", "Return",
// "w"), with Ctrl held when `control` is set.
void PressKey(const char* keyName, bool control = false);

} // namespace GuiTest
