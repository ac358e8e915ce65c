# Writes a C++ source holding files as byte arrays:
#   cmake -DLIST=<list file> -DOUT=<source> -DPLACEHOLDER=<true|false> -P embed_assets.cmake
# Each line of the list file is "<group>|<key>|<absolute path>"; a group becomes
# `extern const std::string_view k<Group>Keys[], k<Group>Bytes[]` and `k<Group>Count`
# in namespace velnor::lib::assets::embedded, beside `kPlaceholder`.
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${LIST}" lines)
set(arrays "")
set(groups "")
set(n 0)
foreach(line IN LISTS lines)
    string(REPLACE "|" ";" parts "${line}")
    list(GET parts 0 group)
    list(GET parts 1 key)
    list(GET parts 2 path)
    file(READ "${path}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    if(size EQUAL 0)
        set(view "std::string_view{}")
    else()
        string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
        string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
        string(APPEND arrays "const unsigned char f${n}[] = {\n${bytes}};\n")
        set(view "std::string_view(reinterpret_cast<const char*>(f${n}), ${size})")
    endif()
    # Keys are plain relative paths; escape what a C++ string literal cannot hold as is.
    string(REPLACE "\\" "\\\\" key "${key}")
    string(REPLACE "\"" "\\\"" key "${key}")
    if(NOT group IN_LIST groups)
        list(APPEND groups ${group})
        set(keys_${group} "")
        set(views_${group} "")
        set(count_${group} 0)
    endif()
    string(APPEND keys_${group} "    \"${key}\",\n")
    string(APPEND views_${group} "    ${view},\n")
    math(EXPR count_${group} "${count_${group}} + 1")
    math(EXPR n "${n} + 1")
endforeach()

set(tables "extern const bool kPlaceholder = ${PLACEHOLDER};\n")
foreach(group IN LISTS groups)
    string(APPEND tables "extern const std::size_t k${group}Count = ${count_${group}};\n"
           "extern const std::string_view k${group}Keys[] = {\n${keys_${group}}};\n"
           "extern const std::string_view k${group}Bytes[] = {\n${views_${group}}};\n")
endforeach()

string(CONCAT text "// Generated at build time from ${LIST}.\n#include <cstddef>\n#include <string_view>\n\n"
    "namespace velnor::lib::assets::embedded {\nnamespace {\n${arrays}}  // namespace\n\n${tables}"
    "}  // namespace velnor::lib::assets::embedded\n")
file(WRITE "${OUT}" "${text}")
