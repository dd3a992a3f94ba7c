# Assets under assets/ are compiled into the binary by a small generator.
add_executable(brivo_embedgen ${CMAKE_SOURCE_DIR}/tools/embedgen.cpp)

file(GLOB_RECURSE BRIVO_ASSET_FILES CONFIGURE_DEPENDS
     RELATIVE ${CMAKE_SOURCE_DIR}/assets ${CMAKE_SOURCE_DIR}/assets/*)
list(FILTER BRIVO_ASSET_FILES EXCLUDE REGEX "(^|/)src/")   # artwork sources stay out
list(FILTER BRIVO_ASSET_FILES EXCLUDE REGEX "(^|/)\\.")
list(SORT BRIVO_ASSET_FILES)
set(_abs "")
foreach(f IN LISTS BRIVO_ASSET_FILES)
  list(APPEND _abs ${CMAKE_SOURCE_DIR}/assets/${f})
endforeach()
set(_list ${CMAKE_BINARY_DIR}/assets.list)
string(REPLACE ";" "\n" _content "${BRIVO_ASSET_FILES}")
file(WRITE ${_list}.in "${_content}\n")
configure_file(${_list}.in ${_list} COPYONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/assets_data.cpp
  COMMAND brivo_embedgen ${CMAKE_SOURCE_DIR}/assets ${_list} ${CMAKE_BINARY_DIR}/assets_data.cpp
  DEPENDS brivo_embedgen ${_abs} ${_list}
  COMMENT "Embedding assets")
add_library(brivo_assets_data STATIC ${CMAKE_BINARY_DIR}/assets_data.cpp)
