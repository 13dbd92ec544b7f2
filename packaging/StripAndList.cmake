# packaging: run at install time in the package's folder, once the programs and the pages are
# there. Keeps each program's debug information beside the build (<program>.exe.debug in
# KALVEX_BUILD_DIR), takes it and the symbol table out of the installed copy, which then names
# that file (.gnu_debuglink), and writes SHA256SUMS.txt: one line per file of the package, as
# sha256sum prints it ("<64 hex digits>  <name>").
set(folder "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
foreach(program kalvex kalvexread kalvexall)
    set(built "${KALVEX_BUILD_DIR}/${program}.exe")
    set(debug "${KALVEX_BUILD_DIR}/${program}.exe.debug")
    execute_process(COMMAND "${KALVEX_OBJCOPY}" --only-keep-debug "${built}" "${debug}"
                    RESULT_VARIABLE rc ERROR_VARIABLE log)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "cannot keep the debug information of ${built}: ${log}")
    endif()
    execute_process(COMMAND "${KALVEX_OBJCOPY}" --strip-all "--add-gnu-debuglink=${debug}"
                            "${folder}/${program}.exe"
                    RESULT_VARIABLE rc ERROR_VARIABLE log)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "cannot strip ${folder}/${program}.exe: ${log}")
    endif()
endforeach()

set(sums "")
foreach(name OPERATOR.md README.txt THIRD-PARTY-NOTICES.txt kalvex.exe kalvexall.exe
             kalvexread.exe)
    file(SHA256 "${folder}/${name}" digest)
    string(APPEND sums "${digest}  ${name}\n")
endforeach()
file(WRITE "${folder}/SHA256SUMS.txt" "${sums}")
