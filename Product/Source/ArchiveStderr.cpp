// Debian's static libpng and libjpeg are built for executables: they read the C
// library's stderr directly, which code in a shared library cannot. The plug-ins are
// linked with --wrap=stderr, so every such read comes here instead, to a private
// copy filled in before anything else in the library runs.

#include <cstdio>

extern "C"
{
    extern FILE* __real_stderr;
    __attribute__ ((visibility ("hidden"))) FILE* __wrap_stderr = nullptr;
}

namespace
{

__attribute__ ((constructor (101))) void copyStderr()
{
    __wrap_stderr = __real_stderr;
}

} // namespace
