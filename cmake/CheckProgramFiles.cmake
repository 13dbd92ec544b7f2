# Checks of the built program files, run by CTest as
#   cmake -DCHECK=<check> -DTOOL=<nm or objdump> -DFILE=<file> [-DOTHER=<file>] -P CheckProgramFiles.cmake
#
#   imports    FILE (kalvex or kalvexread, .exe on Windows) imports from the driver library
#              exactly the eight TORVEN_ functions that it calls, and no simulator function.
#   imports_runner  FILE (kalvexall, .exe on Windows) imports no simulator function and none
#              of the driver functions that touch a card's window or flash.
#   exports    FILE (a simulated driver library) exports the driver functions; with
#              -DACCESSORS=ON also the four window accessors, with OFF none of them.
#   same       FILE and OTHER are byte for byte the same.
#   package    the CPack ZIP of the build folder FILE holds exactly kalvex.exe, kalvexall.exe,
#              kalvexread.exe, OPERATOR.md, README.txt, THIRD-PARTY-NOTICES.txt and
#              SHA256SUMS.txt; the programs without debug sections and symbol table (TOOL
#              objdump), their debug information beside the build, the digests those of the
#              files (sha256sum's line ends), README.txt and the notices with CRLF line ends, the
#              README naming VERSION, the minimum Windows and the driver, and a notice for
#              exactly what the linker maps (<program>.exe.map) and the compiler's record of
#              headers (ninja -t deps) show in the programs.
#   resources  FILE (kalvex.exe or kalvexread.exe) carries its manifest (administrator rights,
#              long paths, Windows 8 and later as supported systems) and a version resource
#              with the product name PRODUCT, the description DESCRIPTION and VERSION.
#   system_dlls FILE (a program of the package, TOOL objdump) imports no library but
#              torven.dll and those that Windows always takes from its own folder (its known
#              DLLs): any other would be looked for in the program's folder first.
cmake_minimum_required(VERSION 3.25)

set(called TORVEN_Open TORVEN_OpenEx TORVEN_Close TORVEN_GetCardInfo TORVEN_GetStatusStringW
           TORVEN_MapWindow TORVEN_GetFlashInfoW TORVEN_GetFlashBlockInfo)
set(accessors torvenSimRead32 torvenSimRead16 torvenSimWrite32 torvenSimWrite16)

function(symbols mode out)
    get_filename_component(tool "${TOOL}" NAME)
    if(tool MATCHES "objdump")
        execute_process(COMMAND "${TOOL}" -p "${FILE}" OUTPUT_VARIABLE text RESULT_VARIABLE rc)
    else()
        execute_process(COMMAND "${TOOL}" -D ${mode} "${FILE}" OUTPUT_VARIABLE text RESULT_VARIABLE rc)
    endif()
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${TOOL} failed on ${FILE}")
    endif()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(require text name what)
    if(NOT text MATCHES "[^A-Za-z0-9_]${name}([^A-Za-z0-9_]|$)")
        message(FATAL_ERROR "${FILE}: ${name} is not ${what}")
    endif()
endfunction()

if(CHECK STREQUAL "imports")
    symbols(--undefined-only text)
    if(text MATCHES "(torvenSim[A-Za-z0-9_]*)")
        message(FATAL_ERROR "${FILE} imports the simulator's ${CMAKE_MATCH_1}")
    endif()
    foreach(name IN LISTS called)
        require("${text}" ${name} "imported")
    endforeach()
    foreach(name TORVEN_GetDeviceStatus TORVEN_ClearDeviceErrors)
        if(text MATCHES "${name}")
            message(FATAL_ERROR "${FILE} imports ${name}, which it must look up at run time")
        endif()
    endforeach()
elseif(CHECK STREQUAL "imports_runner")
    symbols(--undefined-only text)
    if(text MATCHES "(torvenSim[A-Za-z0-9_]*)")
        message(FATAL_ERROR "${FILE} imports the simulator's ${CMAKE_MATCH_1}")
    endif()
    require("${text}" TORVEN_OpenEx "imported")
    foreach(name TORVEN_MapWindow TORVEN_GetFlashBlockInfo TORVEN_GetDeviceStatus
                 TORVEN_ClearDeviceErrors)
        if(text MATCHES "${name}")
            message(FATAL_ERROR "${FILE} imports ${name}: only its kalvex touches a card")
        endif()
    endforeach()
elseif(CHECK STREQUAL "system_dlls")
    execute_process(COMMAND "${TOOL}" -p "${FILE}" OUTPUT_VARIABLE text RESULT_VARIABLE rc)
    string(REGEX MATCHALL "DLL Name: [^\n]+" names "${text}")
    if(NOT rc EQUAL 0 OR NOT names)
        message(FATAL_ERROR "${TOOL} shows no import of ${FILE}")
    endif()
    foreach(entry IN LISTS names)
        string(REPLACE "DLL Name: " "" dll "${entry}")
        string(TOLOWER "${dll}" dll)
        if(NOT dll MATCHES "^(torven|kernel32|msvcrt|user32|advapi32)\\.dll$")
            message(FATAL_ERROR "${FILE} imports ${dll}, which Windows would look for in the "
                                "program's folder first")
        endif()
    endforeach()
elseif(CHECK STREQUAL "exports")
    symbols(--defined-only text)
    foreach(name IN LISTS called ITEMS torvenSimReset)
        require("${text}" ${name} "exported")
    endforeach()
    foreach(name IN LISTS accessors)
        if(ACCESSORS)
            require("${text}" ${name} "exported")
        elseif(text MATCHES "${name}")
            message(FATAL_ERROR "${FILE} exports the window accessor ${name}")
        endif()
    endforeach()
elseif(CHECK STREQUAL "same")
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${FILE}" "${OTHER}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${FILE} and ${OTHER} differ")
    endif()
elseif(CHECK STREQUAL "package")
    file(GLOB old "${FILE}/kalvex-*.zip")
    if(old)
        file(REMOVE ${old})
    endif()
    execute_process(COMMAND ${CPACK} --config CPackConfig.cmake WORKING_DIRECTORY "${FILE}"
                    OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE rc)
    file(GLOB zip "${FILE}/kalvex-*.zip")
    if(NOT rc EQUAL 0 OR NOT zip)
        message(FATAL_ERROR "cpack made no ZIP:\n${log}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${zip} OUTPUT_VARIABLE listed)
    string(REPLACE "\n" ";" listed "${listed}")
    list(REMOVE_ITEM listed "")
    list(SORT listed)
    set(files OPERATOR.md README.txt SHA256SUMS.txt THIRD-PARTY-NOTICES.txt kalvex.exe
              kalvexall.exe kalvexread.exe)
    if(NOT listed STREQUAL "${files}")
        message(FATAL_ERROR "${zip} holds ${listed}, not ${files}")
    endif()
    set(unpacked "${FILE}/package-check")
    file(REMOVE_RECURSE "${unpacked}")
    file(MAKE_DIRECTORY "${unpacked}")
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY "${unpacked}"
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "cannot unpack ${zip}")
    endif()
    # The programs without debug information, each naming the file beside the build that
    # holds it, which does.
    foreach(program kalvex kalvexall kalvexread)
        execute_process(COMMAND "${TOOL}" -h "${unpacked}/${program}.exe" OUTPUT_VARIABLE sections
                        RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0 OR sections MATCHES "\\.debug_" OR NOT sections MATCHES "\\.gnu_debuglink")
            message(FATAL_ERROR "${program}.exe of the ZIP has debug sections or no debug link:\n"
                                "${sections}")
        endif()
        execute_process(COMMAND "${TOOL}" -p "${unpacked}/${program}.exe" OUTPUT_VARIABLE header)
        if(NOT header MATCHES "symbols stripped")
            message(FATAL_ERROR "${program}.exe of the ZIP keeps its symbol table")
        endif()
        execute_process(COMMAND "${TOOL}" -h "${FILE}/${program}.exe.debug"
                        OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0 OR NOT sections MATCHES "\\.debug_info")
            message(FATAL_ERROR "${FILE}/${program}.exe.debug holds no debug information")
        endif()
    endforeach()
    # The list of digests: every other file, as sha256sum prints it.
    set(sums "")
    foreach(name IN LISTS files)
        if(NOT name STREQUAL "SHA256SUMS.txt")
            file(SHA256 "${unpacked}/${name}" digest)
            string(APPEND sums "${digest}  ${name}\n")
        endif()
    endforeach()
    file(READ "${unpacked}/SHA256SUMS.txt" listedSums)
    if(NOT listedSums STREQUAL sums)
        message(FATAL_ERROR "SHA256SUMS.txt of the ZIP:\n${listedSums}\nthe files:\n${sums}")
    endif()
    # The pages for Notepad: every line ends with CRLF.
    foreach(name README.txt THIRD-PARTY-NOTICES.txt)
        file(READ "${unpacked}/${name}" text HEX)
        string(REGEX REPLACE "0d0a" "" rest "${text}")
        if(rest MATCHES "^(..)*(0a|0d)")
            message(FATAL_ERROR "${name} of the ZIP has a line end that is not CRLF")
        endif()
    endforeach()
    # A notice for exactly what the programs contain: the archives whose members the linker
    # took (its map), and the header-only libraries whose texts and type names the programs
    # carry.
    set(contained "")
    foreach(program kalvex kalvexall kalvexread)
        file(STRINGS "${FILE}/${program}.exe.map" mapped REGEX "^[^ ].*\\.(a|o)(\\(|$)")
        foreach(line IN LISTS mapped)
            if(line MATCHES "/libstdc\\+\\+\\.a\\(|/libgcc(_eh)?\\.a\\(")
                list(APPEND contained "GCC runtime libraries")
            elseif(line MATCHES "/lib(win)?pthread\\.a\\(")
                list(APPEND contained "winpthreads")
            elseif(line MATCHES "/lib(mingw32|mingwex|moldname)\\.a\\(|/crt2u?\\.o")
                list(APPEND contained "mingw-w64 runtime")
            endif()
        endforeach()
        foreach(pair "nlohmann/json;nlohmann|json\\.exception\\." "utfcpp;N4utf8[0-9]|Invalid UTF-8"
                     "toml11;N4toml[0-9]" "CLI11;N3CLI[0-9]")
            list(GET pair 0 name)
            list(GET pair 1 pattern)
            file(STRINGS "${FILE}/${program}.exe" found REGEX "${pattern}" LIMIT_COUNT 1)
            if(found)
                list(APPEND contained "${name}")
            endif()
        endforeach()
    endforeach()
    list(REMOVE_DUPLICATES contained)
    list(SORT contained)
    file(STRINGS "${unpacked}/THIRD-PARTY-NOTICES.txt" titles REGEX "^== .* ==")
    set(noticed "")
    foreach(title IN LISTS titles)
        string(REGEX REPLACE "^== (.*) ==.*" "\\1" title "${title}")
        list(APPEND noticed "${title}")
    endforeach()
    list(SORT noticed)
    if(NOT noticed STREQUAL contained)
        message(FATAL_ERROR "THIRD-PARTY-NOTICES.txt notices ${noticed}; the programs contain "
                            "${contained}")
    endif()
    # The package's README: the version, the minimum Windows, the driver and its library, the
    # operator's page, the notices.
    file(READ "${unpacked}/README.txt" readme)
    foreach(needed "kalvex ${VERSION} for Windows" "Windows 8" "TORVEN driver must be installed"
                   "torven.dll" "OPERATOR.md" "SHA256SUMS.txt" "THIRD-PARTY-NOTICES.txt"
                   "certutil -hashfile kalvex.exe SHA256")
        string(FIND "${readme}" "${needed}" at)
        if(at LESS 0)
            message(FATAL_ERROR "README.txt of the ZIP does not say \"${needed}\"")
        endif()
    endforeach()
    file(REMOVE_RECURSE "${unpacked}")
elseif(CHECK STREQUAL "resources")
    file(STRINGS "${FILE}" manifest
         REGEX "longPathAware|requestedExecutionLevel|assemblyIdentity|supportedOS")
    string(JOIN "\n" manifest ${manifest})
    foreach(pattern "<ws2:longPathAware>true</ws2:longPathAware>"
                    "level=\"requireAdministrator\"" "version=\"${VERSION}.0\""
                    "<supportedOS Id=\"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}\"/>"
                    "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>")
        string(FIND "${manifest}" "${pattern}" at)
        if(at LESS 0)
            message(FATAL_ERROR "${FILE}: the manifest lacks ${pattern}:\n${manifest}")
        endif()
    endforeach()
    # Each entry of the version resource's string table is its key and its value, both
    # NUL-terminated UTF-16, the value aligned to 4 bytes.
    file(READ "${FILE}" bytes HEX)
    foreach(pair "ProductName;${PRODUCT}" "FileDescription;${DESCRIPTION}"
                 "FileVersion;${VERSION}" "ProductVersion;${VERSION}" "OriginalFilename;${PRODUCT}.exe")
        list(GET pair 0 key)
        list(GET pair 1 value)
        set(pattern "")
        foreach(text IN ITEMS "${key}" "${value}")
            string(HEX "${text}" hex)
            string(REGEX REPLACE "(..)" "\\100" hex "${hex}")
            string(APPEND pattern "${hex}0000(0000)?")
        endforeach()
        if(NOT bytes MATCHES "${pattern}")
            message(FATAL_ERROR "${FILE}: the version resource lacks ${key} '${value}'")
        endif()
    endforeach()
else()
    message(FATAL_ERROR "unknown check '${CHECK}'")
endif()
