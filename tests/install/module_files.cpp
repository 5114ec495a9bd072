/*
 * Turns two text sources into plain values: a module list with one module per line, and the
 * dynamic section that readelf prints. Both ELF queries take the same path: run readelf through
 * the shell, pick lines by their tag, then cut out the bracketed text. A failure on that path ends
 * the query with false and a message in *error. No state is kept between calls.
 */
#include "module_files.h"

#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

namespace module_files {

std::vector<Module> ListedModules(const std::string& listFile) {
    std::vector<Module> modules;
    std::ifstream in(listFile);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        Module m;
        // Only the path may hold spaces, as it takes the rest of the line: "shipped lib /b/my
        // dir/a.so" gives "/b/my dir/a.so". Lines with fewer than three parts are skipped.
        if (!(words >> m.kind >> m.destination)) continue;
        std::getline(words >> std::ws, m.path);
        if (!m.path.empty()) modules.push_back(m);
    }
    return modules;
}

namespace {

// The dynamic section as "readelf -d" prints it.
bool DynamicSection(const std::string& file, std::string* output, std::string* error) {
    // The name goes between single quotes in a shell command, where a quote of its own would end
    // the word early.
    if (file.find('\'') != std::string::npos) {
        *error = "a quote in the file name";
        return false;
    }
    // Standard error joins the output so that a failed run's message reaches *error.
    std::string command = "LC_ALL=C readelf -d '" + file + "' 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        *error = "cannot run readelf";
        return false;
    }
    output->clear();
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) output->append(buffer, n);
    int status = pclose(p);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "readelf failed: " + *output;
        return false;
    }
    return true;
}

// The text in square brackets of an entry's line.
bool BracketedValue(const std::string& line, std::string* value, std::string* error) {
    // First "[" to last "]": "[a]b]" gives "a]b".
    size_t open = line.find('[');
    size_t close = line.rfind(']');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        *error = "unreadable line: " + line;
        return false;
    }
    *value = line.substr(open + 1, close - open - 1);
    return true;
}

}  // namespace

bool RunPathEntries(const std::string& file, std::vector<std::string>* entries,
                    std::string* error) {
    entries->clear();
    std::string output;
    if (!DynamicSection(file, &output, error)) return false;
    std::vector<std::string> runpath, rpath;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        bool isRunpath = line.find("(RUNPATH)") != std::string::npos;
        bool isRpath = line.find("(RPATH)") != std::string::npos;
        if (!isRunpath && !isRpath) continue;
        std::string value;
        if (!BracketedValue(line, &value, error)) return false;
        std::vector<std::string>& into = isRunpath ? runpath : rpath;
        size_t start = 0;
        while (true) {
            size_t colon = value.find(':', start);
            // "/velt/absolute:$ORIGIN" has its colon at 14: the first pass stores
            // "/velt/absolute", the second starts at 15, finds no colon and stores the rest. An
            // empty value still gives one empty entry.
            into.push_back(value.substr(start, colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    // Filled only once the whole output is read, so a failure above leaves *entries empty.
    entries->insert(entries->end(), runpath.begin(), runpath.end());
    entries->insert(entries->end(), rpath.begin(), rpath.end());
    return true;
}

bool NeededLibraries(const std::string& file, std::vector<std::string>* names, std::string* error) {
    names->clear();
    std::string output;
    if (!DynamicSection(file, &output, error)) return false;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("(NEEDED)") == std::string::npos) continue;
        std::string value;
        // Names found before an unreadable line stay in *names.
        if (!BracketedValue(line, &value, error)) return false;
        names->push_back(value);
    }
    return true;
}

bool OriginRelative(const std::string& entry) {
    for (const char* origin : {"$ORIGIN", "${ORIGIN}"}) {
        std::string o = origin;
        // The name must end the entry or meet a slash: "$ORIGINAL" has "A" after "$ORIGIN" and is
        // refused.
        if (entry.compare(0, o.size(), o) == 0 &&
            (entry.size() == o.size() || entry[o.size()] == '/'))
            return true;
    }
    return false;
}

std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace module_files
