# Assets under assets/ are compiled into the binary by a small generator,
# which runs on the build machine (built with its own compiler when cross
# building).
if(CMAKE_CROSSCOMPILING)
  set(_embedgen ${CMAKE_BINARY_DIR}/host/embedgen)
  add_custom_command(
    OUTPUT ${_embedgen}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
    COMMAND c++ -std=c++20 -O2 ${CMAKE_SOURCE_DIR}/tools/embedgen.cpp -o ${_embedgen}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/embedgen.cpp
    COMMENT "Building the asset generator for the build machine")
  add_custom_target(brivo_embedgen DEPENDS ${_embedgen})
else()
  add_executable(brivo_embedgen ${CMAKE_SOURCE_DIR}/tools/embedgen.cpp)
  set(_embedgen $<TARGET_FILE:brivo_embedgen>)
endif()

file(GLOB_RECURSE BRIVO_ASSET_FILES CONFIGURE_DEPENDS
     RELATIVE ${CMAKE_SOURCE_DIR}/assets ${CMAKE_SOURCE_DIR}/assets/*)
list(FILTER BRIVO_ASSET_FILES EXCLUDE REGEX "(^|/)src/")   # artwork sources stay out
list(FILTER BRIVO_ASSET_FILES EXCLUDE REGEX "(^|/)\\.")
list(SORT BRIVO_ASSET_FILES)
set(_abs "")
foreach(f IN LISTS BRIVO_ASSET_FILES)
  list(APPEND _abs ${CMAKE_SOURCE_DIR}/assets/${f})
endforeach()

# The web font every page names first (scripts/make-web-font, from Debian's
# Noto fonts), served under /fonts/ by the control and HUD servers.
set(BRIVO_WEBFONT_FILES brivo.css brivo-sans-regular.woff2 brivo-sans-bold.woff2
    brivo-symbols-regular.woff2 brivo-symbols-bold.woff2 brivo-symbols2.woff2 brivo-math.woff2
    brivo-cjk-regular.woff2 brivo-cjk-bold.woff2)
set(_webfont_dir ${CMAKE_BINARY_DIR}/webfont)
set(_webfont_out "")
set(_entries ${BRIVO_ASSET_FILES})
foreach(f IN LISTS BRIVO_WEBFONT_FILES)
  list(APPEND _webfont_out ${_webfont_dir}/${f})
  list(APPEND _entries "fonts/${f}\t${_webfont_dir}/${f}")
endforeach()
add_custom_command(
  OUTPUT ${_webfont_out}
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/scripts/make-web-font ${_webfont_dir}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/make-web-font
  COMMENT "Web font (Noto Sans, cut down, WOFF2)")
list(APPEND _abs ${_webfont_out})
list(SORT _entries)

set(_list ${CMAKE_BINARY_DIR}/assets.list)
string(REPLACE ";" "\n" _content "${_entries}")
file(WRITE ${_list}.in "${_content}\n")
configure_file(${_list}.in ${_list} COPYONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/assets_data.cpp
  COMMAND ${_embedgen} ${CMAKE_SOURCE_DIR}/assets ${_list} ${CMAKE_BINARY_DIR}/assets_data.cpp
  DEPENDS brivo_embedgen ${_embedgen} ${_abs} ${_list}
  COMMENT "Embedding assets")
add_library(brivo_assets_data STATIC ${CMAKE_BINARY_DIR}/assets_data.cpp)
