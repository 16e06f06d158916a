# The hardening Debian builds its own packages with (dpkg-buildflags with
# hardening=+all): checked libc calls where the size of the buffer is known
# (_FORTIFY_SOURCE), canaries in every function with arrays or addresses of
# locals (-fstack-protector-strong), a read-only relocation table resolved at
# start-up (full RELRO: -z relro -z now) and a position-independent executable
# (ASLR for the program's own code as well as its libraries).
#
# Every optimised build gets it, so the binaries the tests and benchmarks run
# are the ones the package ships. _FORTIFY_SOURCE needs optimisation (GCC
# warns without it, which -Werror turns into a failure), so a Debug build has
# all but that. The sanitizer builds have none: they check the code rather
# than ship it, and the fortified libc wrappers hide calls from AddressSanitizer's
# interceptors.
option(CORVANE_HARDENING "Build with _FORTIFY_SOURCE=2, -fstack-protector-strong, full RELRO and PIE" ON)

if(CORVANE_HARDENING AND NOT CORVANE_SANITIZE AND NOT CORVANE_TSAN AND NOT CORVANE_FUZZ)
  # A toolchain that defines _FORTIFY_SOURCE itself (Ubuntu's GCC does)
  # would warn about the redefinition.
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  add_compile_options(-fstack-protector-strong -fPIE)
  add_link_options(-pie LINKER:-z,relro,-z,now)
endif()
