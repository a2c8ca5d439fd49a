# Cross-compiles for the IA32 PEIM with Debian's MinGW-w64 (g++-mingw-w64-i686).
# The system is "Generic", not Windows: the PEIM links no Windows libraries,
# no C runtime and no import library, so none of CMake's Windows rules apply.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++)
# Nothing here runs on the build machine; the compiler checks need not link.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
