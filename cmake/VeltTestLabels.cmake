# Build targets per test label, so a build can compile only what its tests run.
#
# Every test executable registered with gtest_discover_tests(... PROPERTIES LABELS ...) or
# named with velt_label_target() is remembered under each of its labels. At the end of the
# configuration, velt_label_build_targets() makes one target "tests_<label>" per label that
# builds those executables together with every shared library and program outside tests/
# (plug-ins, stand-in vendor libraries, simulators, the server), which end-to-end tests load
# or start by path (the benchmark only under its own label). `cmake --build build --target
# tests_threads` then builds what the ThreadSanitizer run needs and nothing else. A second
# target "tests_<label>_own" builds the label's programs and only what they name as their
# dependencies.

include(GoogleTest)

# Records <target> under each label in the list.
function(velt_label_target target labels)
  foreach(label ${labels})
    set_property(GLOBAL APPEND PROPERTY VELT_LABEL_TARGETS_${label} ${target})
    set_property(GLOBAL APPEND PROPERTY VELT_TEST_LABELS ${label})
  endforeach()
endfunction()

# Wraps GoogleTest's registration: the labels of PROPERTIES LABELS are recorded. Listing a
# program's tests runs it at build time; under a sanitizer on a busy machine that can take
# far longer than GoogleTest's 5 seconds, which would fail the build, so the wait is longer.
function(gtest_discover_tests target)
  cmake_parse_arguments(GDT "" "DISCOVERY_TIMEOUT" "PROPERTIES" ${ARGN})
  set(args ${ARGN})
  if(NOT GDT_DISCOVERY_TIMEOUT)
    list(APPEND args DISCOVERY_TIMEOUT 120)
  endif()
  set(props ${GDT_PROPERTIES})
  list(FIND props LABELS at)
  if(at GREATER -1)
    math(EXPR value_at "${at} + 1")
    list(GET props ${value_at} labels)
    velt_label_target(${target} "${labels}")
  endif()
  _gtest_discover_tests(${target} ${args})
endfunction()

# velt_test_labels(<target> <label>...): gives every test that gtest_discover_tests found in
# <target> these labels. (A list given to gtest_discover_tests' PROPERTIES is split apart
# on its way to the tests, so only one label can be given there.) Call it after
# gtest_discover_tests.
function(velt_test_labels target)
  velt_label_target(${target} "${ARGN}")
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(WRITE "${file}"
       "if(${target}_TESTS)\n"
       "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${ARGN}\")\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# Every buildable target of a folder and its subfolders.
function(_velt_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _velt_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(velt_label_build_targets)
  _velt_targets_below(${PROJECT_SOURCE_DIR} all)
  set(runtime "")
  foreach(t ${all})
    get_target_property(type ${t} TYPE)
    get_target_property(source_dir ${t} SOURCE_DIR)
    string(FIND "${source_dir}/" "${PROJECT_SOURCE_DIR}/tests/" in_tests)
    string(FIND "${source_dir}/" "${PROJECT_SOURCE_DIR}/bench/" in_bench)
    if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
      list(APPEND runtime ${t})
    elseif(type STREQUAL "EXECUTABLE" AND NOT in_tests EQUAL 0 AND NOT in_bench EQUAL 0)
      list(APPEND runtime ${t})
    endif()
  endforeach()
  get_property(labels GLOBAL PROPERTY VELT_TEST_LABELS)
  list(REMOVE_DUPLICATES labels)
  foreach(label ${labels})
    get_property(targets GLOBAL PROPERTY VELT_LABEL_TARGETS_${label})
    list(REMOVE_DUPLICATES targets)
    add_custom_target(tests_${label})
    add_dependencies(tests_${label} ${targets} ${runtime})
    # Only the label's programs and what they name as dependencies (for labels whose programs
    # name everything they load or start, such as soak and bench).
    add_custom_target(tests_${label}_own)
    add_dependencies(tests_${label}_own ${targets})
  endforeach()
endfunction()
