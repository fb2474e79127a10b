#pragma once
// Reading a resource of a Windows module in place: it is found, loaded and
// locked, and each step can fail.

#include <windows.h>

#include "resources/Resources.h"

namespace Resources {

// Sets `bytes` to resource `name` of `type` in `module` (null: the program
// itself) and returns Loaded, or returns the step that failed.
ImageLoad LoadModuleResource(HMODULE module, const char* type, const char* name, ByteRange& bytes);

} // namespace Resources
