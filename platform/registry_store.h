#pragma once
// Shared by the registry's reader/writer and its change notifications.
#include <memory>
#include <string>

#include "platform/registry_format.h"

namespace reg {
namespace store {

// The registry as it is now: the cached tree, reloaded first when the file changed.
std::shared_ptr<const format::Hive> Current();

// Full lower-case path of an API key path ("SOFTWARE\\X" -> "hkey_local_machine\\software\\x").
std::string LowerFullPath(const std::string& key);
// Components of the full path ("HKEY_LOCAL_MACHINE", "SOFTWARE", "X").
std::vector<std::string> FullComponents(const std::string& key);

// Tells the change notifications to look at the registry again.
void NotifyWatches();

// Directory and file name of the registry file now in use.
void SplitPath(const std::string& path, std::string* dir, std::string* base);

}  // namespace store
}  // namespace reg
