# Read by CPack for each package it makes (CPACK_PROJECT_CONFIG_FILE). The Debian package depends
# on the packages of the libraries that the program and its desktop shell's module load, as
# dpkg-shlibdeps finds them, after what the package names itself.
if(CPACK_GENERATOR STREQUAL "DEB")
    find_program(SHLIBDEPS dpkg-shlibdeps REQUIRED)
    # dpkg-shlibdeps runs where a source package would be: beside an (empty) debian/control.
    file(REMOVE_RECURSE ${CPACK_VELNOR_SHLIBDEPS_DIR})
    file(WRITE ${CPACK_VELNOR_SHLIBDEPS_DIR}/debian/control "")
    execute_process(COMMAND ${SHLIBDEPS} -O ${CPACK_VELNOR_ELF_FILES}
                    WORKING_DIRECTORY ${CPACK_VELNOR_SHLIBDEPS_DIR}
                    OUTPUT_VARIABLE shlibdeps ERROR_VARIABLE warnings OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "dpkg-shlibdeps failed: ${warnings}")
    endif()
    string(REGEX REPLACE "^shlibs:Depends=" "" shlibdeps "${shlibdeps}")
    if(shlibdeps STREQUAL "")
        message(FATAL_ERROR "dpkg-shlibdeps found no dependencies of ${CPACK_VELNOR_ELF_FILES}")
    endif()
    if(CPACK_DEBIAN_PACKAGE_DEPENDS)
        string(PREPEND shlibdeps "${CPACK_DEBIAN_PACKAGE_DEPENDS}, ")
    endif()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${shlibdeps}")
endif()
