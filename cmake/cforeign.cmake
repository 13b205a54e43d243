# The _cforeign extension module over libffi (_cforeign.kvd, next to the console program
# where the import system looks for extension modules). It reaches the Windows stand-ins
# (BSTR allocation, library symbols) that the core library exports.
pkg_check_modules(FFI REQUIRED IMPORTED_TARGET libffi)
file(GLOB KV_CFOREIGN_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Modules/_cforeign/*.cpp)
add_library(_cforeign MODULE ${KV_CFOREIGN_SOURCES})
target_include_directories(_cforeign PRIVATE ${CMAKE_SOURCE_DIR}/windows)
target_link_libraries(_cforeign PRIVATE kavrel316 PkgConfig::FFI)
set_target_properties(_cforeign PROPERTIES PREFIX "" SUFFIX ".kvd"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
