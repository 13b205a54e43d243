# The _decimal extension module over libmpdec (_decimal.kvd, next to the console program where
# the import system looks for extension modules). tools/setup.sh installs libmpdec 4.
pkg_check_modules(MPDEC REQUIRED IMPORTED_TARGET libmpdec>=4)
file(GLOB KV_DECIMAL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Modules/_decimal/*.cpp)
add_library(_decimal MODULE ${KV_DECIMAL_SOURCES})
target_link_libraries(_decimal PRIVATE kavrel316 PkgConfig::MPDEC)
# The locale separators are converted with the C runtime stand-in (windows/).
target_include_directories(_decimal PRIVATE ${CMAKE_SOURCE_DIR}/windows)
set_target_properties(_decimal PROPERTIES PREFIX "" SUFFIX ".kvd"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
