# Header-only libraries from Debian's packages (toml11, CLI11, utfcpp, nlohmann-json). The native build finds them
# in /usr/include. The cross build must not search /usr/include, so only their own files are
# exposed to it, through a folder of links made here.
set(KALVEX_THIRD_PARTY_INCLUDE "")
if(CMAKE_CROSSCOMPILING)
    set(KALVEX_THIRD_PARTY_INCLUDE ${CMAKE_BINARY_DIR}/third_party/include)
    file(MAKE_DIRECTORY ${KALVEX_THIRD_PARTY_INCLUDE})
    foreach(item toml.hpp toml CLI utf8cpp nlohmann)
        if(NOT EXISTS /usr/include/${item})
            message(FATAL_ERROR "/usr/include/${item} is missing: install libtoml11-dev, libcli11-dev, libutfcpp-dev and nlohmann-json3-dev")
        endif()
        file(CREATE_LINK /usr/include/${item} ${KALVEX_THIRD_PARTY_INCLUDE}/${item} SYMBOLIC)
    endforeach()
endif()

add_library(third_party_headers INTERFACE)
if(KALVEX_THIRD_PARTY_INCLUDE)
    target_include_directories(third_party_headers SYSTEM INTERFACE ${KALVEX_THIRD_PARTY_INCLUDE})
endif()
