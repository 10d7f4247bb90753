// The script library; its compiler and virtual machine build on the kernel.
#include "KyrOmpVersion.h"

const char* KyrOmpVersion()
{
    return "0.1.0";
}
