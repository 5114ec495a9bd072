#pragma once
// What the install and run-path tests read: the build's list of modules (velt_modules.txt,
// written by the configuration) and a module's run path and needed libraries as readelf
// shows them.
#include <string>
#include <vector>

namespace module_files {

struct Module {
    std::string kind;         // "shipped", "standin" or "test"
    std::string destination;  // below the install prefix ("-" unless shipped)
    std::string path;         // the built file
};

// Every module of the list; empty when the list cannot be read.
std::vector<Module> ListedModules(const std::string& listFile);

// The run path entries (RUNPATH and RPATH, in that order) of an ELF file. False, with
// readelf's words in *error, when readelf cannot read it.
bool RunPathEntries(const std::string& file, std::vector<std::string>* entries, std::string* error);

// The libraries an ELF file names as needed (NEEDED), in order. False, with readelf's words
// in *error, when readelf cannot read it.
bool NeededLibraries(const std::string& file, std::vector<std::string>* names, std::string* error);

// True for an entry that names a folder relative to the module's own ("$ORIGIN",
// "${ORIGIN}/../lib"); an absolute folder, an empty entry or a relative one (both taken from
// the current folder) is not.
bool OriginRelative(const std::string& entry);

// The last name of a path.
std::string BaseName(const std::string& path);

}  // namespace module_files
