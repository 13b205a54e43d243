# The _tkbridge extension module (_tkbridge.kvd, next to the console program where the import
# system looks for extension modules): the bridge to the system's Tcl and Tk 8.6 libraries.
pkg_check_modules(TCL86 REQUIRED IMPORTED_TARGET tcl8.6)
pkg_check_modules(TK86 REQUIRED IMPORTED_TARGET tk8.6)
file(GLOB KV_TKBRIDGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Modules/_tkbridge/*.cpp)
add_library(_tkbridge MODULE ${KV_TKBRIDGE_SOURCES})
target_link_libraries(_tkbridge PRIVATE kavrel316 PkgConfig::TK86 PkgConfig::TCL86)
target_include_directories(_tkbridge PRIVATE ${CMAKE_SOURCE_DIR}/windows)
if(NOT KV_SANITIZE)
  target_link_options(_tkbridge PRIVATE -Wl,--no-undefined)
endif()
set_target_properties(_tkbridge PROPERTIES PREFIX "" SUFFIX ".kvd"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
