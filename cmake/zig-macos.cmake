# Cross-compiles for macOS from Linux with Zig's C and C++ toolchain, which
# carries macOS's libc headers and the stubs of its system library, builds its
# own libc++ into each program and links Mach-O with its own linker (which
# also signs arm64 programs ad hoc, as macOS requires). No Apple SDK is used.
#
#   cmake -S . -B build-macos/arm64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/zig-macos.cmake \
#     -DQUILLMONT_ZIG=/path/to/zig -DQUILLMONT_MACOS_ARCH=aarch64 \
#     -DQUILLMONT_MACOS_ROOT=/path/to/root
#
#   QUILLMONT_ZIG         the zig executable, 0.11.0 (default: zig on the PATH);
#                         tools/zig pins it, scripts/macos-build.sh installs it
#   QUILLMONT_MACOS_ARCH  aarch64 (Apple silicon) or x86_64 (Intel); default aarch64
#   QUILLMONT_MACOS_MIN   the oldest macOS the programs run on; default 11.0
#   QUILLMONT_MACOS_ROOT  a folder laid out as a prefix (include/, lib/,
#                         share/cmake/) that holds the libraries built for
#                         macOS: here only nlohmann/json.hpp, which is headers
#                         alone. It is the only place find_package, find_path
#                         and find_library look, so the build machine's
#                         /usr/include never gets into a macOS build.
#
# scripts/macos-build.sh builds both architectures with it and checks them.
set(CMAKE_SYSTEM_NAME Darwin)

set(QUILLMONT_ZIG "" CACHE FILEPATH "The zig executable (0.11.0) that compiles and links for macOS")
set(QUILLMONT_MACOS_ARCH aarch64 CACHE STRING "The macOS architecture to build for: aarch64 or x86_64")
set(QUILLMONT_MACOS_MIN 11.0 CACHE STRING "The oldest macOS version the programs run on")
set(QUILLMONT_MACOS_ROOT "" CACHE PATH "The prefix that holds the libraries built for macOS (nlohmann/json.hpp)")
# try_compile projects read this file again and need the same answers.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
     QUILLMONT_ZIG QUILLMONT_MACOS_ARCH QUILLMONT_MACOS_MIN QUILLMONT_MACOS_ROOT)

if(NOT QUILLMONT_MACOS_ARCH MATCHES "^(aarch64|x86_64)$")
  message(FATAL_ERROR "QUILLMONT_MACOS_ARCH is '${QUILLMONT_MACOS_ARCH}': give aarch64 or x86_64")
endif()
if(NOT QUILLMONT_MACOS_MIN MATCHES "^[0-9]+\\.[0-9]+$" OR QUILLMONT_MACOS_MIN VERSION_LESS 11.0)
  message(FATAL_ERROR "QUILLMONT_MACOS_MIN is '${QUILLMONT_MACOS_MIN}': give a version of 11.0 or later, as 11.0")
endif()
if(NOT QUILLMONT_ZIG)
  find_program(zig_on_path zig NO_CACHE)
  if(NOT zig_on_path)
    message(FATAL_ERROR "no zig on the PATH: give -DQUILLMONT_ZIG=/path/to/zig (scripts/macos-build.sh installs the pinned one)")
  endif()
  set(QUILLMONT_ZIG ${zig_on_path} CACHE FILEPATH "" FORCE)
endif()

# The architecture is in zig's target below, and nowhere else (no
# CMAKE_OSX_ARCHITECTURES: one build is one architecture).
set(CMAKE_SYSTEM_PROCESSOR ${QUILLMONT_MACOS_ARCH})
# CMake passes -mmacosx-version-min from this; the target below says the same.
set(CMAKE_OSX_DEPLOYMENT_TARGET ${QUILLMONT_MACOS_MIN})
# No SDK: Zig brings the headers and the system library's stubs.
set(CMAKE_OSX_SYSROOT "")

# Zig keeps what it builds once for a target (libc++, compiler-rt) in its
# cache: by default one beside the build, so that a build folder holds all of
# its parts. Set once by the project itself; its try_compile projects get the
# same through the variables above, and so build libc++ no second time.
if(NOT QUILLMONT_ZIG_CACHE)
  if(DEFINED ENV{ZIG_GLOBAL_CACHE_DIR})
    set(zig_cache $ENV{ZIG_GLOBAL_CACHE_DIR})
  else()
    set(zig_cache ${CMAKE_BINARY_DIR}/zig-cache)
  endif()
  set(QUILLMONT_ZIG_CACHE ${zig_cache} CACHE PATH "Zig's cache for this build")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLMONT_ZIG_CACHE)

# CMake takes one file as the compiler, so each zig command gets a small
# wrapper script with the target and the cache in it, kept with the cache.
# The compiler wrappers drop -Wl,-v, which CMake adds to learn the linker's
# search paths and zig's linker refuses.
set(zig_target ${QUILLMONT_MACOS_ARCH}-macos.${QUILLMONT_MACOS_MIN}-none)
set(zig_wrappers ${QUILLMONT_ZIG_CACHE}/wrappers-${zig_target})
foreach(tool cc c++ ar ranlib)
  if(tool MATCHES "^(cc|c\\+\\+)$")
    set(filter "for arg do shift; [ \"$arg\" = -Wl,-v ] || set -- \"$@\" \"$arg\"; done\n")
    set(command "\"${QUILLMONT_ZIG}\" ${tool} -target ${zig_target}")
  else()
    set(filter "")
    set(command "\"${QUILLMONT_ZIG}\" ${tool}")
  endif()
  file(CONFIGURE OUTPUT ${zig_wrappers}/zig-${tool} CONTENT
"#!/bin/sh
${filter}ZIG_GLOBAL_CACHE_DIR='${QUILLMONT_ZIG_CACHE}' ZIG_LOCAL_CACHE_DIR='${QUILLMONT_ZIG_CACHE}' exec ${command} \"$@\"
" @ONLY)
  file(CHMOD ${zig_wrappers}/zig-${tool} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_C_COMPILER ${zig_wrappers}/zig-cc)
set(CMAKE_CXX_COMPILER ${zig_wrappers}/zig-c++)
set(CMAKE_AR ${zig_wrappers}/zig-ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${zig_wrappers}/zig-ranlib CACHE FILEPATH "" FORCE)
# Stripping would break the ad hoc signature that the linker gave the arm64
# programs, and the build machine's strip does not read Mach-O: none here, so
# `cmake --install --strip` and CPack install the programs as linked.
set(CMAKE_STRIP "" CACHE FILEPATH "" FORCE)

# The programs are found on the build machine; everything else only under
# the root. An empty root would let CMake look in the build machine's own
# prefixes (and put its /usr/include into the build), so without one the root
# is a folder that holds nothing, and a missing library says so.
if(QUILLMONT_MACOS_ROOT)
  set(CMAKE_FIND_ROOT_PATH ${QUILLMONT_MACOS_ROOT})
else()
  set(CMAKE_FIND_ROOT_PATH ${CMAKE_BINARY_DIR}/no-macos-root)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
