// The in-memory file system keeps no extended attributes: these calls fail
// as a Linux file system without them does (ENOTSUP), and the DOS file
// layer keeps each file's attributes in its record files instead.
#include <cerrno>
#include <cstddef>
#include <sys/types.h>

extern "C" {

ssize_t getxattr(const char*, const char*, void*, size_t) {
    errno = ENOTSUP;
    return -1;
}

int setxattr(const char*, const char*, const void*, size_t, int) {
    errno = ENOTSUP;
    return -1;
}

int removexattr(const char*, const char*) {
    errno = ENOTSUP;
    return -1;
}

}  // extern "C"
