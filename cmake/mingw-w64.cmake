# Cross-building the Windows programs on Linux with Debian's MinGW-w64
# (g++-mingw-w64-x86-64, posix threads) and running them under wine:
#   cmake -S . -B build-win -G Ninja --toolchain cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_prefix x86_64-w64-mingw32)
# The posix-thread compilers: the win32-thread ones have no std::thread.
set(CMAKE_C_COMPILER ${mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_prefix}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No libstdc++, libgcc or winpthread DLLs beside the programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# pkg-config must not answer with the build machine's libraries (ALSA, udev).
set(ENV{PKG_CONFIG_LIBDIR} /usr/${mingw_prefix}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Programs built for Windows run under wine, in a wine prefix of the build's
# own, so that test discovery, custom commands and ctest can start them.
# Wine's own errors stay on: a start that fails says why in the test's output
# (its fixme notes are off; the programs' runs print no errors of wine's).
# Debian's wine64 has no preloader to reserve its fixed addresses before the
# system's loader maps anything: with the address space laid out at random,
# about one start in a thousand or two ends at once with status 1 and
# "failed to map the shared user data" (c0000018). setarch -R starts it
# without address randomisation, the same layout every time.
find_program(QZ47_WINE NAMES wine wine64)
find_program(QZ47_SETARCH setarch)
# Wine's errors stay on, but for the NTLM package's complaint that Samba's
# ntlm_auth is missing, which the Secur32 that libpq.dll imports brings up on
# standard error of programs that never use NTLM.
if(QZ47_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${CMAKE_BINARY_DIR}/wine WINEDEBUG=-all,err+all,-ntlm,-winediag)
    if(QZ47_SETARCH)
        list(APPEND CMAKE_CROSSCOMPILING_EMULATOR ${QZ47_SETARCH} -R)
    endif()
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR ${QZ47_WINE})
endif()
