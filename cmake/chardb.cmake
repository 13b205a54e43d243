# Tables generated from the Unicode Character Database, and the chardb extension module
# (chardb.kvd, next to the console program where the import system looks for extension modules).
# The generators read the database in its JSON form, the range lists of the release the tables
# report laid over it (and, for the chardb tables, the 3.2.0 edition and the release's East Asian
# widths), which tools/setup.sh fetches into KV_UCD_DIR; their output is committed (Generated/),
# so a build needs the data only to remake it: cmake --build build --target ctype_regenerate (the
# core's character types) or chardb_regenerate (the module's tables). The conformance tests read
# the same folder.
if(DEFINED ENV{KAVREL_UCD_DIR})
  set(_kv_ucd_default "$ENV{KAVREL_UCD_DIR}")
else()
  set(_kv_ucd_default "$ENV{HOME}/.cache/ulmar/ucd")
endif()
set(KV_UCD_DIR "${_kv_ucd_default}" CACHE PATH "Folder with the fetched Unicode Character Database")

# The generators read packed lists of the range-list edition through the brotli decoder.
find_library(KV_BROTLIDEC brotlidec REQUIRED)
add_executable(gen_ctype ${CMAKE_SOURCE_DIR}/tools/gen_ctype.cpp)
target_link_libraries(gen_ctype PRIVATE ${KV_BROTLIDEC})
set_target_properties(gen_ctype PROPERTIES EXCLUDE_FROM_ALL ON)
add_custom_target(ctype_regenerate
  COMMAND sh -c "\"$0\" \"$1\" \"$2\" > \"$3\"" $<TARGET_FILE:gen_ctype> ${KV_UCD_DIR}/17.0.0 ${KV_UCD_DIR}/18.0.0-ranges
          ${CMAKE_SOURCE_DIR}/Generated/unicode_ctype_db.cpp
  DEPENDS gen_ctype
  COMMENT "Regenerating Generated/unicode_ctype_db.cpp from ${KV_UCD_DIR}"
  VERBATIM)

add_executable(gen_chardb ${CMAKE_SOURCE_DIR}/tools/gen_chardb.cpp)
target_link_libraries(gen_chardb PRIVATE ${KV_BROTLIDEC})
set_target_properties(gen_chardb PROPERTIES EXCLUDE_FROM_ALL ON)
add_custom_target(chardb_regenerate
  COMMAND sh -c "\"$0\" \"$1\" \"$2\" \"$3\" \"$4\" > \"$5\"" $<TARGET_FILE:gen_chardb>
          ${KV_UCD_DIR}/17.0.0 ${KV_UCD_DIR}/3.2.0 ${KV_UCD_DIR}/18.0.0-ranges ${KV_UCD_DIR}/18.0.0-widths
          ${CMAKE_SOURCE_DIR}/Generated/chardb/chardb_db.cpp
  DEPENDS gen_chardb
  COMMENT "Regenerating Generated/chardb/chardb_db.cpp from ${KV_UCD_DIR}"
  VERBATIM)

file(GLOB KV_CHARDB_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Modules/chardb/*.cpp)
add_library(chardb MODULE ${KV_CHARDB_SOURCES} ${CMAKE_SOURCE_DIR}/Generated/chardb/chardb_db.cpp)
target_link_libraries(chardb PRIVATE kavrel316)
set_target_properties(chardb PROPERTIES PREFIX "" SUFFIX ".kvd"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})

# The committed tables must be what the generators make of the fetched data.
if(BUILD_TESTING)
  set_target_properties(gen_ctype gen_chardb PROPERTIES EXCLUDE_FROM_ALL OFF)
  add_test(NAME tools.unicode_tables.ctype
           COMMAND sh -c "${KV_CHECK_IN_TEMP} $0 \"$1\" \"$2\" > \"$t/out\" && cmp \"$t/out\" \"$3\""
                   $<TARGET_FILE:gen_ctype> ${KV_UCD_DIR}/17.0.0 ${KV_UCD_DIR}/18.0.0-ranges
                   ${CMAKE_SOURCE_DIR}/Generated/unicode_ctype_db.cpp)
  add_test(NAME tools.unicode_tables.chardb
           COMMAND sh -c "${KV_CHECK_IN_TEMP} $0 \"$1\" \"$2\" \"$3\" \"$4\" > \"$t/out\" && cmp \"$t/out\" \"$5\""
                   $<TARGET_FILE:gen_chardb>
                   ${KV_UCD_DIR}/17.0.0 ${KV_UCD_DIR}/3.2.0 ${KV_UCD_DIR}/18.0.0-ranges ${KV_UCD_DIR}/18.0.0-widths
                   ${CMAKE_SOURCE_DIR}/Generated/chardb/chardb_db.cpp)
endif()
