# PostgreSQL's client library as the target qz47_libpq, the same on both
# systems: Debian's libpq-dev on Linux; for Windows the libpq.dll that
# scripts/libpq-windows.sh builds, given by PostgreSQL_INCLUDE_DIR and
# PostgreSQL_LIBRARY (its import library, lib/libpq.a; the DLL is in ../bin).
find_package(PostgreSQL REQUIRED)

if(WIN32)
    # A shared imported target, so that $<TARGET_RUNTIME_DLLS:...> names the
    # DLL that programs linking it need beside them.
    get_filename_component(qz47_libpq_prefix "${PostgreSQL_LIBRARY}" DIRECTORY)
    get_filename_component(qz47_libpq_prefix "${qz47_libpq_prefix}" DIRECTORY)
    set(qz47_libpq_dll "${qz47_libpq_prefix}/bin/libpq.dll")
    if(NOT EXISTS "${qz47_libpq_dll}")
        message(FATAL_ERROR "libpq.dll not found beside ${PostgreSQL_LIBRARY} (in ${qz47_libpq_prefix}/bin): "
                            "pass the import library that scripts/libpq-windows.sh built")
    endif()
    add_library(qz47_libpq SHARED IMPORTED GLOBAL)
    set_target_properties(qz47_libpq PROPERTIES
        IMPORTED_LOCATION "${qz47_libpq_dll}"
        IMPORTED_IMPLIB "${PostgreSQL_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${PostgreSQL_INCLUDE_DIRS}")
else()
    add_library(qz47_libpq INTERFACE)
    target_link_libraries(qz47_libpq INTERFACE PostgreSQL::PostgreSQL)
endif()

# Under wine a program finds the DLLs it imports beside it: copies libpq.dll
# next to TARGET after each build (nothing to do on Linux).
function(qz47_copy_runtime_dlls target)
    if(WIN32)
        # Nothing to copy for a program that imports no such DLL.
        set(dlls "$<TARGET_RUNTIME_DLLS:${target}>")
        add_custom_command(TARGET ${target} POST_BUILD
            COMMAND ${CMAKE_COMMAND} -E $<IF:$<BOOL:${dlls}>,copy_if_different,true> ${dlls} $<TARGET_FILE_DIR:${target}>
            COMMAND_EXPAND_LISTS
            VERBATIM)
    endif()
endfunction()
