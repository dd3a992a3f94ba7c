# brivo_module(<name> DEPS ...): library brivo_<name> from every .cpp of the
# folder (subfolders included, platform-specific ones excluded).
function(brivo_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  # The OS folders are told apart by paths inside the module, so a checkout
  # under a folder named "windows" or "linux" builds the same.
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(^|/)(windows|linux)/")
  list(TRANSFORM srcs PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  if(WIN32)
    file(GLOB_RECURSE os CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/*.cpp)
  else()
    file(GLOB_RECURSE os CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/linux/*.cpp)
  endif()
  # fileio_* belongs to brivo_common (see src/common/CMakeLists.txt).
  list(FILTER os EXCLUDE REGEX "/fileio_[a-z]+\\.cpp$")
  if(NOT srcs AND NOT os)
    # Nothing written yet: headers only.
    add_library(brivo_${name} INTERFACE)
    target_include_directories(brivo_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(brivo_${name} INTERFACE brivo_common ${M_DEPS})
    return()
  endif()
  add_library(brivo_${name} STATIC ${srcs} ${os})
  target_include_directories(brivo_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(brivo_${name} PUBLIC brivo_common ${M_DEPS})
endfunction()

# brivo_module_tests(<name> LIBS ... [LINUX_ONLY files...] [WINDOWS_ONLY files...]):
# one test executable per *_test.cpp of the folder, named <name>_<file>,
# linked with brivo_<name>. Files under LINUX_ONLY (by base name) need peers
# or libraries the Windows build lacks (cpp-httplib, fork) and are left out
# of it; files under WINDOWS_ONLY test Windows facilities only.
function(brivo_module_tests name)
  cmake_parse_arguments(M "" "" "LIBS;LINUX_ONLY;WINDOWS_ONLY" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_support.cpp)
  if(WIN32)
    foreach(f IN LISTS M_LINUX_ONLY)
      list(FILTER tests EXCLUDE REGEX "/${f}$")
      list(FILTER helpers EXCLUDE REGEX "/${f}$")
    endforeach()
    list(FILTER M_LIBS EXCLUDE REGEX "^httplib::")
  else()
    foreach(f IN LISTS M_WINDOWS_ONLY)
      list(FILTER tests EXCLUDE REGEX "/${f}$")
    endforeach()
  endif()
  set(extra "")
  if(helpers)
    # Compiled once for the folder, not once per test executable.
    add_library(${name}_test_helpers STATIC ${helpers})
    target_link_libraries(${name}_test_helpers PUBLIC brivo_testsupport brivo_${name} ${M_LIBS})
    target_include_directories(${name}_test_helpers PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    set(extra ${name}_test_helpers)
  endif()
  foreach(t IN LISTS tests)
    get_filename_component(base ${t} NAME_WE)
    brivo_add_test(${name}_${base} SOURCES ${t} LIBS ${extra} brivo_${name} ${M_LIBS})
  endforeach()
endfunction()
