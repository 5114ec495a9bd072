#pragma once
// The service started by systemd as root loads only modules that root alone can change: a
// plug-in, and a maker's library that a plug-in opens from its own folder, must be owned by
// root and writable by root alone, with every folder above it (the check "-i" makes of its
// paths). The debug mode, and a server that is not root, load as they always did.
#include <string>

// Turns the check on for the rest of the process. Nothing turns it off again.
void RequireTrustedModules();
bool TrustedModulesRequired();

// The file the plug-in loader opens for a device's library path: a path with "/" as
// written (taken from folder when relative), a bare file name from folder when a file of that
// name is there, else where the system's library search finds it. "" when a bare name is
// found nowhere.
std::string PluginFile(const std::string& libraryPath, const std::string& folder);

// "" when the module file may be loaded, and every library it needs (and theirs) as the
// linker would find it; otherwise why not, naming the first file and what on its way is not
// root's alone.
std::string ModuleRefusal(const std::string& file);

// The refusal in the trace log and the system log, once for each file and reason however
// often the module is tried again. what: "Device Folium1" or "Library".
void ReportModuleRefusal(const std::string& what, const std::string& reason);

// The check handed to the plug-ins (ModuleCheckFunc, velt/contract.h): 1 when the file may
// be loaded; otherwise reports the refusal and gives its reason.
extern "C" int CheckPluginModule(const char* path, char* reason, int size);
