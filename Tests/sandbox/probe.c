/* The "DAW" of the sandbox journey: says, for each path it is given, whether it
   can see it from inside its sandbox. Linked statically, so that its runtime can
   be an empty folder. */
#include <stdio.h>
#include <sys/stat.h>

int main (int argc, char** argv)
{
    struct stat info;

    for (int i = 1; i < argc; ++i)
        printf ("%s %s\n", stat (argv[i], &info) == 0 ? "present" : "absent", argv[i]);

    return 0;
}
