# Cross build for Windows x86-64 with mingw-w64 (posix thread model, so that
# std::thread and std::mutex work), run under Wine for tests:
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# Boost, fmt, nlohmann-json and cpp-httplib are used header-only. There
# are no Windows builds of them on this machine, so the host's headers are
# exposed through a folder of links that holds only those libraries: adding
# the host /usr/include itself would pull glibc headers into a Windows build.
# Small package configs for those libraries (and GoogleTest, built from the
# host's sources) are written into the build tree so that the project's
# ordinary find_package calls resolve to them.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KELVANE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KELVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KELVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KELVANE_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KELVANE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: no libstdc++/libgcc/winpthread DLLs to ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# fmt has no Windows library here; its header-only mode needs no link step.
set(CMAKE_CXX_FLAGS_INIT "-DFMT_HEADER_ONLY=1")

# Tests and test discovery run the .exe files through Wine (see the wrapper
# written below), in a prefix of our own so that nobody's ~/.wine is touched.
# Stop its server when done: WINEPREFIX=<prefix> wineserver -k
find_program(KELVANE_WINE64 NAMES wine64 PATHS /usr/bin /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
find_program(KELVANE_WINESERVER NAMES wineserver PATHS /usr/bin /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
set(KELVANE_WINEPREFIX "/tmp/kelvane-wineprefix" CACHE PATH "Wine prefix used to run the cross-built tests")

# The toolchain file is also read by try_compile projects; the folders below
# belong to the top build only, so write them once, from there.
get_property(_kelvane_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(_kelvane_in_try_compile)
  return()
endif()

set(_kelvane_deps ${CMAKE_BINARY_DIR}/mingw-host-headers)
file(MAKE_DIRECTORY ${_kelvane_deps}/include ${_kelvane_deps}/cmake)
foreach(entry boost fmt nlohmann httplib.h)
  if(EXISTS /usr/include/${entry} AND NOT EXISTS ${_kelvane_deps}/include/${entry})
    file(CREATE_LINK /usr/include/${entry} ${_kelvane_deps}/include/${entry} SYMBOLIC)
  endif()
endforeach()
# Every target sees these headers, as every host target sees /usr/include.
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${_kelvane_deps}/include)

if(KELVANE_WINE64 AND KELVANE_WINESERVER)
  # Mono and Gecko are not needed, and their install prompts would stall the
  # first start of a fresh prefix. A test run starts Wine once per test: a
  # server kept alive between them saves its start-up (about 2 s) each time.
  # Wine's background services live as long as that server, so a fresh server
  # gets them started at once with no pipe of ours: CTest waits for every
  # holder of a test's output pipe to let go.
  # A run that Wine ends of its own accord as it starts is run once more: see
  # cmake/wine-run.in.
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${_kelvane_deps}/wine-run @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_kelvane_deps}/wine-run)
  # Creating a prefix takes 10 to 30 s, longer than test discovery may take:
  # do it here, once. With every core busy it takes minutes; the limit only
  # ends a creation that hangs, and a prefix that is not made stops the
  # configure step rather than every test after it.
  if(NOT EXISTS ${KELVANE_WINEPREFIX}/system.reg)
    message(STATUS "Creating the Wine prefix ${KELVANE_WINEPREFIX}")
    execute_process(COMMAND ${_kelvane_deps}/wine-run cmd /c exit TIMEOUT 1800
      RESULT_VARIABLE _kelvane_prefix_made OUTPUT_VARIABLE _kelvane_prefix_output ERROR_VARIABLE _kelvane_prefix_output)
    if(NOT _kelvane_prefix_made EQUAL 0)
      message(FATAL_ERROR "Creating the Wine prefix ${KELVANE_WINEPREFIX} failed (${_kelvane_prefix_made}):\n"
        "${_kelvane_prefix_output}")
    endif()
    # The wrapper holds a program's output in files of its own, so the server
    # that Wine starts for a new prefix holds none of our pipes and outlives
    # the command. It writes the registry (system.reg, the mark of a made
    # prefix) as it ends, a few seconds after its last program: wait for that.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${KELVANE_WINEPREFIX} ${KELVANE_WINESERVER} -w
      TIMEOUT 1800 OUTPUT_QUIET ERROR_QUIET)
  endif()
endif()

# Header-only package configs: name, version, then imported target / extra properties.
function(_kelvane_header_package name version targets defines)
  set(dir ${_kelvane_deps}/cmake/${name})
  file(MAKE_DIRECTORY ${dir})
  set(body "# Generated by cmake/mingw-w64.cmake: ${name} headers from the host, header-only.\n")
  foreach(target IN LISTS targets)
    string(APPEND body
      "if(NOT TARGET ${target})\n"
      "  add_library(${target} INTERFACE IMPORTED)\n"
      "  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES \"${_kelvane_deps}/include\""
      " INTERFACE_COMPILE_DEFINITIONS \"${defines}\")\n"
      "endif()\n")
  endforeach()
  string(APPEND body "set(${name}_FOUND TRUE)\nset(${name}_VERSION ${version})\n"
    "set(${name}_INCLUDE_DIRS \"${_kelvane_deps}/include\")\nset(${name}_INCLUDE_DIR \"${_kelvane_deps}/include\")\n")
  file(WRITE ${dir}/${name}Config.cmake "${body}")
  file(WRITE ${dir}/${name}ConfigVersion.cmake
    "set(PACKAGE_VERSION ${version})\n"
    "if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)\n"
    "  set(PACKAGE_VERSION_COMPATIBLE FALSE)\n"
    "else()\n"
    "  set(PACKAGE_VERSION_COMPATIBLE TRUE)\n"
    "  if(PACKAGE_FIND_VERSION VERSION_EQUAL PACKAGE_VERSION)\n"
    "    set(PACKAGE_VERSION_EXACT TRUE)\n"
    "  endif()\n"
    "endif()\n")
  set(${name}_DIR ${dir} CACHE PATH "Header-only ${name} for the Windows cross build" FORCE)
endfunction()

_kelvane_header_package(Boost 1.81.0 "Boost::headers;Boost::boost" "")
_kelvane_header_package(fmt 9.1.0 "fmt::fmt;fmt::fmt-header-only" "FMT_HEADER_ONLY=1")
_kelvane_header_package(nlohmann_json 3.11.2 "nlohmann_json::nlohmann_json" "")
_kelvane_header_package(httplib 0.11.4 "httplib::httplib" "")

# GoogleTest: compiled for Windows from the host's sources, on first use.
if(EXISTS /usr/src/googletest/CMakeLists.txt)
  set(dir ${_kelvane_deps}/cmake/GTest)
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/GTestConfig.cmake
    "# Generated by cmake/mingw-w64.cmake: GoogleTest built from /usr/src/googletest.\n"
    "if(NOT TARGET gtest)\n"
    "  set(INSTALL_GTEST OFF CACHE BOOL \"\" FORCE)\n"
    "  set(BUILD_GMOCK ON CACHE BOOL \"\" FORCE)\n"
    "  add_subdirectory(/usr/src/googletest \${CMAKE_BINARY_DIR}/mingw-googletest EXCLUDE_FROM_ALL)\n"
    "endif()\n"
    "foreach(t gtest gtest_main gmock gmock_main)\n"
    "  if(NOT TARGET GTest::\${t})\n"
    "    add_library(GTest::\${t} ALIAS \${t})\n"
    "  endif()\n"
    "endforeach()\n"
    "if(NOT TARGET GTest::GTest)\n"
    "  add_library(GTest::GTest ALIAS gtest)\n"
    "  add_library(GTest::Main ALIAS gtest_main)\n"
    "endif()\n"
    "set(GTest_FOUND TRUE)\n")
  file(WRITE ${dir}/GTestConfigVersion.cmake
    "set(PACKAGE_VERSION 1.12.1)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
  set(GTest_DIR ${dir} CACHE PATH "GoogleTest for the Windows cross build" FORCE)
endif()
