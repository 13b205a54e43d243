# The _digestlib extension module (_digestlib.kvd, next to the console program where the
# import system looks for extension modules): message digests, HMAC and key derivation over
# libcrypto. It shares the digest modules' input checks, compiled in once more.
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
file(GLOB KV_DIGESTLIB_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Modules/_digestlib/*.cpp)
add_library(_digestlib MODULE ${KV_DIGESTLIB_SOURCES} ${CMAKE_SOURCE_DIR}/Modules/hashframe.cpp)
target_link_libraries(_digestlib PRIVATE kavrel316 OpenSSL::Crypto)
set_target_properties(_digestlib PROPERTIES PREFIX "" SUFFIX ".kvd"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
