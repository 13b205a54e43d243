# The _sqlite3 extension module (_sqlite3.kvd, next to the console program where the import
# system looks for extension modules), over the system's SQLite library.
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
file(GLOB KV_SQLITE3_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Modules/_sqlite3/*.cpp)
add_library(_sqlite3 MODULE ${KV_SQLITE3_SOURCES})
target_link_libraries(_sqlite3 PRIVATE kavrel316 PkgConfig::SQLITE3)
if(NOT KV_SANITIZE)
  target_link_options(_sqlite3 PRIVATE -Wl,--no-undefined)
endif()
set_target_properties(_sqlite3 PROPERTIES PREFIX "" SUFFIX ".kvd"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
