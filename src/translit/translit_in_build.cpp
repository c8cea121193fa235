// Linked into a test or a benchmark of the build tree: the engine looks for
// the transliteration library of the build (IDEO_APPROX_PATH) instead of the
// installed path, from before main on. A test may still point it elsewhere.
#include "generic_iconv/generic_iconv.h"

__attribute__((constructor)) static void look_for_the_library_in_the_build()
{
    gi_set_translit_library_path(IDEO_APPROX_PATH);
}
