# What keeps a build from scratch affordable on a two-core machine (CI's size). The compile is
# nearly all of the cost, and most of that is the same headers (Asio, nlohmann-json, OpenSSL,
# Qt, GoogleTest) parsed and their templates compiled again in every file. See
# docs/architecture.md, "Build cost".

# Debug information of RelWithDebInfo builds (the tests' and CI's): line tables and function
# names (-g1), which is what a crash report or a sanitizer's stack needs; full information
# (types, locals) costs a quarter more compile time. A -g level given on the command line
# (-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g2 -DNDEBUG") stays as given.
string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")

# A faster linker when the machine has one (scripts/setup installs mold): GNU ld takes seconds
# for each test program.
include(CheckLinkerFlag)
foreach(linker IN ITEMS mold lld)
  check_linker_flag(CXX "-fuse-ld=${linker}" ORBILANE_HAVE_LINKER_${linker})
  if(ORBILANE_HAVE_LINKER_${linker})
    add_link_options(-fuse-ld=${linker})
    break()
  endif()
endforeach()

# Test programs compile their files in batches ("unity" files that include several sources):
# the headers they share are parsed, and their templates compiled, once a batch instead of once
# a file. Batches are made per area (tests/Core, tests/Services, ...), in name order, of at most
# ORBILANE_UNITY_BATCH files and as even as they can be, so a file added to one area moves no
# other area's batches. Files of one batch share a translation unit: names in an anonymous
# namespace or `static` at namespace scope must differ between them, and a file's macros and
# `using namespace` reach the files after it. A file that must compile alone gets the source
# property SKIP_UNITY_BUILD_INCLUSION in its CMakeLists.txt.
option(ORBILANE_UNITY_BUILD "Compile the test programs in batches of files" ON)
set(ORBILANE_UNITY_BATCH 8 CACHE STRING "Files per batch of the test programs' unity build")

function(orbilane_batch_sources target)
  if(NOT ORBILANE_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # GCC takes a batched file for a header and warns of a class whose member's type is in an
  # anonymous namespace, which is a fault only in a header that several files include.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(sourceDir ${target} SOURCE_DIR)
  set(areas "")
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${sourceDir}")
    file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${path}")
    # The area: the first two folders of the path (tests/Core), or the one folder there is.
    string(REGEX MATCH "^[^/]+/[^/]+/" area "${relative}")
    if(NOT area)
      get_filename_component(area "${relative}" DIRECTORY)
    endif()
    string(MAKE_C_IDENTIFIER "${area}" area)
    string(REGEX REPLACE "_$" "" area "${area}")
    if(NOT area IN_LIST areas)
      list(APPEND areas ${area})
    endif()
    list(APPEND files_${area} "${path}")
  endforeach()
  foreach(area IN LISTS areas)
    list(SORT files_${area})
    list(LENGTH files_${area} count)
    math(EXPR batches "(${count} + ${ORBILANE_UNITY_BATCH} - 1) / ${ORBILANE_UNITY_BATCH}")
    set(index 0)
    foreach(path IN LISTS files_${area})
      math(EXPR batch "${index} * ${batches} / ${count}")
      math(EXPR index "${index} + 1")
      set_property(SOURCE "${path}" TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP "${area}_${batch}")
    endforeach()
  endforeach()
endfunction()

# Precompiled headers: the heavy headers a target's files include, compiled once per target
# (or once for several targets whose flags are the same, REUSE). A file compiles as if it
# included them first, so its own includes stay as they are and say what it needs.
option(ORBILANE_PCH "Precompile the heavy headers" ON)
set(ORBILANE_PCH_STD <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory>
    <mutex> <optional> <set> <string> <string_view> <thread> <vector> <nlohmann/json.hpp> <fmt/format.h>)
# The core and the services: Asio and OpenSSL come with the link floor's headers.
set(ORBILANE_PCH_CORE ${ORBILANE_PCH_STD} <asio.hpp> <openssl/ssl.h> <openssl/evp.h>)
set(ORBILANE_PCH_GTEST <gtest/gtest.h> <gmock/gmock.h>)
# No Qt headers: Qt's `signals`, `slots` and `emit` are macros, and files that include a core
# header with such a name (DBusInterface::signals()) before any Qt header compile only so.

# orbilane_precompile(TARGET HEADERS...) or orbilane_precompile(TARGET REUSE_FROM OTHER)
function(orbilane_precompile target)
  if(NOT ORBILANE_PCH)
    return()
  endif()
  if(ARGV1 STREQUAL "REUSE_FROM")
    target_precompile_headers(${target} REUSE_FROM ${ARGV2})
  else()
    list(REMOVE_AT ARGV 0)
    target_precompile_headers(${target} PRIVATE ${ARGV})
  endif()
endfunction()
