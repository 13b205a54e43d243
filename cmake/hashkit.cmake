# cmake/hashkit.cmake: the hash kit under the built-in digest modules, over libcrypto and
# libb2. A static library of its own so that its native test can link it directly.
# Both libraries are opened on first use (cryptoload.cpp, blake2load.cpp), so only their
# headers are needed here.
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
find_path(KV_LIBB2_INCLUDE blake2.h REQUIRED)
add_library(kv_hashkit STATIC ${CMAKE_SOURCE_DIR}/Modules/hashkit/hashkit.cpp
                              ${CMAKE_SOURCE_DIR}/Modules/hashkit/cryptoload.cpp
                              ${CMAKE_SOURCE_DIR}/Modules/hashkit/blake2load.cpp)
set_target_properties(kv_hashkit PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(kv_hashkit PRIVATE ${CMAKE_SOURCE_DIR}/Include)
target_include_directories(kv_hashkit PUBLIC ${OPENSSL_INCLUDE_DIR} ${KV_LIBB2_INCLUDE})
# Part of the library: it defines the exported call that hands libcrypto our allocator.
target_compile_definitions(kv_hashkit PRIVATE KV_BUILD_CORE)
target_link_libraries(kv_hashkit PUBLIC ${CMAKE_DL_LIBS})
target_link_libraries(kavrel316 PRIVATE kv_hashkit)
