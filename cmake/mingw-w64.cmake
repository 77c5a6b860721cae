# Cross-build for 64-bit Windows with Debian's MinGW-w64 (POSIX threads), run under Wine.
# VELT_WINDOWS_DEPS: a prefix with the libraries built for Windows (GoogleTest, the JSON
# headers); it is searched instead of the build machine's own folders.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${VELT_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELT_WINDOWS_DEPS)

# The C++ runtime linked into each program: the Qt-free programs built with this file (the
# tests run under Wine) need no MinGW runtime DLLs beside them. A build against Qt is another
# matter: Qt's own DLLs need libstdc++-6.dll, libgcc_s_seh-1.dll and libwinpthread-1.dll, so
# those three ship beside the program together with the Qt DLLs, the platforms\qwindows.dll
# plugin and translations\; `cmake --install` (Qt's deployment script) or `windeployqt` lays
# them out (README, "Windows").
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(VELT_WINE NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VELT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELT_WINE})
endif()
