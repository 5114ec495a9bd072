# Helpers shared by every product module.

# velt_version_block(<target> [VERSION "1, 2, 0, 0"] [PRODUCT <name>])
# Embeds the module's version block (product version and string table) in <target>.
function(velt_version_block target)
  # Filled in with the version reader.
endfunction()

# velt_add_plugin(<name> SOURCES <files...> [VERSION "a, b, c, d"])
# Builds lib<name>.so on the plug-in skeleton.
function(velt_add_plugin name)
  # Filled in with the plug-in skeleton.
endfunction()
