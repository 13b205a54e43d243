# The _ssl extension module (_ssl.kvd, next to the console program where the import system
# looks for extension modules): TLS contexts, certificates and trust over libssl. Its tables
# of OpenSSL library and reason names are generated from the headers it is compiled against.
find_package(OpenSSL 3.0 REQUIRED COMPONENTS SSL Crypto)
set(KV_SSL_GEN_OUT ${CMAKE_BINARY_DIR}/generated/ssl)
file(GLOB KV_SSL_REASON_HEADERS ${OPENSSL_INCLUDE_DIR}/openssl/*err.h)
list(REMOVE_ITEM KV_SSL_REASON_HEADERS ${OPENSSL_INCLUDE_DIR}/openssl/err.h)

add_executable(gen_ssl_errors ${CMAKE_SOURCE_DIR}/tools/gen_ssl_errors.cpp)
set_target_properties(gen_ssl_errors PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
add_custom_command(
  OUTPUT ${KV_SSL_GEN_OUT}/ssl_error_tables.inc
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KV_SSL_GEN_OUT}
  COMMAND gen_ssl_errors ${KV_SSL_GEN_OUT}/ssl_error_tables.inc ${OPENSSL_INCLUDE_DIR}/openssl/err.h
          ${KV_SSL_REASON_HEADERS}
  DEPENDS gen_ssl_errors ${OPENSSL_INCLUDE_DIR}/openssl/err.h ${KV_SSL_REASON_HEADERS}
  COMMENT "Generating the OpenSSL error-name tables for _ssl"
  VERBATIM)

file(GLOB KV_SSL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Modules/_ssl/*.cpp)
add_library(_ssl MODULE ${KV_SSL_SOURCES} ${KV_SSL_GEN_OUT}/ssl_error_tables.inc)
target_include_directories(_ssl PRIVATE ${KV_SSL_GEN_OUT} ${CMAKE_SOURCE_DIR}/windows ${CMAKE_SOURCE_DIR}/Modules)
target_link_libraries(_ssl PRIVATE kavrel316 OpenSSL::SSL OpenSSL::Crypto)
set_target_properties(_ssl PROPERTIES PREFIX "" SUFFIX ".kvd"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
# Test builds also block the public key of a fixture certificate, so the tests can show the
# peer-key check refusing a chain; a build without tests has only the built-in keys.
if(BUILD_TESTING)
  target_compile_definitions(_ssl PRIVATE KV_SSL_TEST_HOOKS=1)
endif()
