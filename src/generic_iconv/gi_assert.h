// Internal preconditions. They guard against broken callers and broken
// encodings, never against input, and are never compiled out: a failed one
// stops the process through the C library's assertion handler with the
// condition text, the source path given by the including file
// (GI_ASSERT_FILE, for example "generic_iconv/generic_iconv") and the name
// of the function.
#ifndef GI_ASSERT_H
#define GI_ASSERT_H

#include <assert.h>

// The C library's assertion handler. Declared here as well, since <assert.h>
// leaves it out when NDEBUG is defined, and these checks stay on in every build.
extern "C" void __assert_fail(const char *assertion, const char *file, unsigned int line,
                              const char *function) noexcept __attribute__((__noreturn__));

// The condition is stringified here, as written, before NULL or any other
// macro in it is expanded.
#define GI_ASSERT_IN(cond, func)                                                                   \
    ((cond) ? (void)0 : __assert_fail(#cond, GI_ASSERT_FILE, __LINE__, func))
#define GI_ASSERT(cond)                                                                            \
    ((cond) ? (void)0 : __assert_fail(#cond, GI_ASSERT_FILE, __LINE__, __func__))
// For inline bodies kept in a header, which name their own file and routine.
#define GI_ASSERT_AT(cond, file, func)                                                             \
    ((cond) ? (void)0 : __assert_fail(#cond, file, __LINE__, func))

#endif
