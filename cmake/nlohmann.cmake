# nlohmann/json for quillmont-mcp, the stand-in, the demo and the fuzzers (the
# relay itself uses none). Found by its CMake package where one is installed
# (Debian's nlohmann-json3-dev, Homebrew's nlohmann-json), or else in a folder
# of headers that holds nlohmann/json.hpp: a copy of the release's single
# header, or a root of a cross-build. Either way the programs link the target
# nlohmann_json::nlohmann_json. Included once, from the top-level
# CMakeLists.txt.
#   QUILLMONT_NLOHMANN_INCLUDE_DIR  the folder that holds nlohmann/json.hpp,
#                                   to take it and no CMake package
if(NOT QUILLMONT_NLOHMANN_INCLUDE_DIR)
  find_package(nlohmann_json 3 CONFIG QUIET)
endif()
if(NOT TARGET nlohmann_json::nlohmann_json)
  find_path(QUILLMONT_NLOHMANN_INCLUDE_DIR nlohmann/json.hpp
            DOC "The folder that holds nlohmann/json.hpp (nlohmann/json 3)")
  if(NOT QUILLMONT_NLOHMANN_INCLUDE_DIR)
    message(FATAL_ERROR "nlohmann/json 3 is not found: install its package (Debian: nlohmann-json3-dev, "
                        "Homebrew: nlohmann-json), or give -DQUILLMONT_NLOHMANN_INCLUDE_DIR=FOLDER, the folder "
                        "that holds nlohmann/json.hpp")
  endif()
  set(nlohmann_dir ${QUILLMONT_NLOHMANN_INCLUDE_DIR})
  if(NOT EXISTS ${nlohmann_dir}/nlohmann/json.hpp)
    message(FATAL_ERROR "QUILLMONT_NLOHMANN_INCLUDE_DIR is ${nlohmann_dir}, which holds no nlohmann/json.hpp")
  endif()
  # Put on the include path of a cross-build, the build machine's own folder
  # would bring its C library's headers in before the target's.
  get_filename_component(nlohmann_real ${nlohmann_dir} REALPATH)
  if(CMAKE_CROSSCOMPILING AND nlohmann_real MATCHES "^/usr(/local)?/include/?$")
    message(FATAL_ERROR "QUILLMONT_NLOHMANN_INCLUDE_DIR is ${nlohmann_dir}, the build machine's own headers, "
                        "which a cross-build must not search: copy its nlohmann/ folder into a folder of its own "
                        "and give that")
  endif()
  # The version: in the single header, or beside it in the split one.
  set(nlohmann_major "")
  foreach(header json.hpp detail/abi_macros.hpp)
    if(EXISTS ${nlohmann_dir}/nlohmann/${header})
      file(STRINGS ${nlohmann_dir}/nlohmann/${header} major_line
           REGEX "^#define NLOHMANN_JSON_VERSION_MAJOR [0-9]+")
      if(major_line)
        string(REGEX MATCH "[0-9]+" nlohmann_major "${major_line}")
        break()
      endif()
    endif()
  endforeach()
  if(NOT nlohmann_major STREQUAL "3")
    message(FATAL_ERROR "${nlohmann_dir}/nlohmann/json.hpp is not nlohmann/json 3 "
                        "(its NLOHMANN_JSON_VERSION_MAJOR is '${nlohmann_major}')")
  endif()
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${nlohmann_dir})
  message(STATUS "nlohmann/json 3: the headers in ${nlohmann_dir}")
endif()
