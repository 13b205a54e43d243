# The chardb extension module (chardb.kvd, next to the console program where the import system
# looks for extension modules) and its table generator.
# The tables are generated from the Unicode Character Database in its JSON form, which
# tools/setup.sh fetches into KV_UCD_DIR; their output is committed (Generated/chardb/), so a
# build needs the data only to remake them: cmake --build build --target chardb_regenerate.
if(DEFINED ENV{KAVREL_UCD_DIR})
  set(_kv_ucd_default "$ENV{KAVREL_UCD_DIR}")
else()
  set(_kv_ucd_default "$ENV{HOME}/.cache/ulmar/ucd")
endif()
set(KV_UCD_DIR "${_kv_ucd_default}" CACHE PATH "Folder with the fetched Unicode Character Database")

add_executable(gen_chardb ${CMAKE_SOURCE_DIR}/tools/gen_chardb.cpp)
set_target_properties(gen_chardb PROPERTIES EXCLUDE_FROM_ALL ON)
add_custom_target(chardb_regenerate
  COMMAND gen_chardb ${KV_UCD_DIR}/17.0.0 ${KV_UCD_DIR}/3.2.0 > ${CMAKE_SOURCE_DIR}/Generated/chardb/chardb_db.cpp
  DEPENDS gen_chardb
  COMMENT "Regenerating Generated/chardb/chardb_db.cpp from ${KV_UCD_DIR}"
  VERBATIM)

file(GLOB KV_CHARDB_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Modules/chardb/*.cpp)
add_library(chardb MODULE ${KV_CHARDB_SOURCES} ${CMAKE_SOURCE_DIR}/Generated/chardb/chardb_db.cpp)
target_link_libraries(chardb PRIVATE kavrel316)
set_target_properties(chardb PROPERTIES PREFIX "" SUFFIX ".kvd"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
