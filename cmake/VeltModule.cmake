# Helpers shared by every product module.

# velt_version_block(<target> [VERSION "1, 2, 0, 0"] [PRODUCT <name>])
# Embeds the module's version block (product version and string table) in <target>.
function(velt_version_block target)
  # Filled in with the version reader.
endfunction()

# velt_add_plugin(<name> SOURCES <files...> [VERSION "a, b, c, d"] [NO_FINISH])
# Builds lib<name>.so (in the build's lib folder) on the plug-in skeleton. The library
# exports only init, getInfo, finish and registerResponseNotify (finish left out with
# NO_FINISH); everything else stays hidden. VERSION defaults to VELT_PRODUCT_VERSION.
function(velt_add_plugin name)
  cmake_parse_arguments(PLUGIN "NO_FINISH" "VERSION" "SOURCES" ${ARGN})
  if(NOT DEFINED PLUGIN_VERSION)
    set(PLUGIN_VERSION "${VELT_PRODUCT_VERSION}")
  endif()
  set(exports init getInfo registerResponseNotify)
  if(NOT PLUGIN_NO_FINISH)
    list(APPEND exports finish)
  endif()

  add_library(${name} SHARED ${PLUGIN_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX "lib"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PRIVATE velt_framework)

  # Only the exports are global; the skeleton's objects that define them are pulled out
  # of its archive by name.
  list(JOIN exports "; " globals)
  set(map "${CMAKE_CURRENT_BINARY_DIR}/${name}.exports.map")
  file(CONFIGURE OUTPUT "${map}" CONTENT "{\n  global: ${globals};\n  local: *;\n};\n")
  target_link_options(${name} PRIVATE "LINKER:--version-script=${map}")
  foreach(sym ${exports})
    target_link_options(${name} PRIVATE "LINKER:--undefined=${sym}")
  endforeach()
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${map}")

  velt_version_block(${name} VERSION "${PLUGIN_VERSION}")
endfunction()
