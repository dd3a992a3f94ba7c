# brivo_module(<name> DEPS ...): library brivo_<name> from every .cpp of the
# folder (subfolders included, platform-specific ones excluded).
function(brivo_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/(windows|linux)/")
  if(WIN32)
    file(GLOB_RECURSE os CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/*.cpp)
  else()
    file(GLOB_RECURSE os CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/linux/*.cpp)
  endif()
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

# brivo_module_tests(<name> LIBS ...): one test executable per *_test.cpp of
# the folder, named <name>_<file>, linked with brivo_<name>.
function(brivo_module_tests name)
  cmake_parse_arguments(M "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_support.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(base ${t} NAME_WE)
    brivo_add_test(${name}_${base} SOURCES ${t} ${helpers} LIBS brivo_${name} ${M_LIBS})
  endforeach()
endfunction()
