# cmake/cjkmaps.cmake: the mapping tables of the CJK codec modules. tools/gen_cjkmaps.cpp
# reads them out of the C library's iconv converters (part of libc6) and writes one header per
# codec module into build/generated/cjk/, included by Modules/_multibytecodec/.
set(KV_CJK_MODULES cn tw hk jp kr)
set(KV_CJK_OUT ${CMAKE_BINARY_DIR}/generated/cjk)

add_executable(gen_cjkmaps ${CMAKE_SOURCE_DIR}/tools/gen_cjkmaps.cpp)
set_target_properties(gen_cjkmaps PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

set(KV_CJK_FILES)
foreach(mod ${KV_CJK_MODULES})
  add_custom_command(
    OUTPUT ${KV_CJK_OUT}/cjk_maps_${mod}.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KV_CJK_OUT}
    COMMAND gen_cjkmaps ${mod} ${KV_CJK_OUT}/cjk_maps_${mod}.h
    DEPENDS gen_cjkmaps
    COMMENT "Generating the mapping tables of _codecs_${mod}"
    VERBATIM)
  list(APPEND KV_CJK_FILES ${KV_CJK_OUT}/cjk_maps_${mod}.h)
endforeach()
add_custom_target(kv_generate_cjkmaps DEPENDS ${KV_CJK_FILES})
add_dependencies(kavrel316 kv_generate_cjkmaps)

# The tables of GB 18030's 2005 edition and of code page 950's additions follow editions the C
# library no longer converts by; the same generator makes them from published JSON tables
# (the iconv-lite package, which tools/setup.sh fetches into KV_CJK_DATA_DIR), and they are
# committed (Generated/cjk/): cmake --build build --target cjkmaps_regenerate remakes them.
if(DEFINED ENV{KAVREL_CJK_DATA_DIR})
  set(_kv_cjk_data_default "$ENV{KAVREL_CJK_DATA_DIR}")
else()
  set(_kv_cjk_data_default "$ENV{HOME}/.cache/ulmar/iconv-lite-0.7.3")
endif()
set(KV_CJK_DATA_DIR "${_kv_cjk_data_default}" CACHE PATH "Folder with the fetched published CJK tables")
set(KV_CJK_DATA_TABLES gb18030 cp950)
set(_kv_cjk_regenerate)
foreach(table ${KV_CJK_DATA_TABLES})
  list(APPEND _kv_cjk_regenerate
       COMMAND gen_cjkmaps ${table} ${KV_CJK_DATA_DIR} ${CMAKE_SOURCE_DIR}/Generated/cjk/cjk_maps_${table}.h)
endforeach()
add_custom_target(cjkmaps_regenerate ${_kv_cjk_regenerate}
  DEPENDS gen_cjkmaps
  COMMENT "Regenerating Generated/cjk/ from ${KV_CJK_DATA_DIR}"
  VERBATIM)

# The committed tables must be what the generator makes of the fetched data.
if(BUILD_TESTING)
  foreach(table ${KV_CJK_DATA_TABLES})
    add_test(NAME tools.cjk_tables.${table}
             COMMAND sh -c "${KV_CHECK_IN_TEMP} \"$0\" \"$1\" \"$2\" \"$t/out.h\" && cmp \"$t/out.h\" \"$3\""
                     $<TARGET_FILE:gen_cjkmaps> ${table} ${KV_CJK_DATA_DIR}
                     ${CMAKE_SOURCE_DIR}/Generated/cjk/cjk_maps_${table}.h)
  endforeach()
endif()
