# The compression extension modules, each over its system library and each with its own copy
# of the blocks output buffer; built as <name>.kvd next to the console program, where the
# import system looks for extension modules.
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
file(GLOB KV_ZSTD_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Modules/_zstd/*.cpp)
add_library(_zstd MODULE ${KV_ZSTD_SOURCES})
target_link_libraries(_zstd PRIVATE kavrel316 PkgConfig::ZSTD)
if(NOT KV_SANITIZE)
  target_link_options(_zstd PRIVATE -Wl,--no-undefined)
endif()
set_target_properties(_zstd PROPERTIES PREFIX "" SUFFIX ".kvd"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
