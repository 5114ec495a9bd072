#pragma once
// The check the host registered for the libraries a plug-in opens (registerModuleCheck).
#include <string>

// "" when no check is registered or the file passes it; otherwise why the host refused it.
std::string ModuleCheckRefusal(const std::string& path);
