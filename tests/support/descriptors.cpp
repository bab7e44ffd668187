/*
 * Counts this process's open descriptors by listing /proc/self/fd, and raises the soft limit on
 * open files when the hard limit leaves room for it.
 */
#include "morlune_test/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

#include <stdexcept>

namespace morlune::test {

int openDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) throw std::runtime_error("cannot list /proc/self/fd");
    int count = 0;
    // The "." and ".." entries are not descriptors.
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    // The directory stream opened above holds a descriptor of its own, which appears in the
    // listing.
    return count - 1;  // the listing's own
}

bool allowOpenFiles(std::size_t count) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= count) return true;
    // A soft limit can never exceed the hard one, so there is no point in trying.
    if (limit.rlim_max < count) return false;
    limit.rlim_cur = count;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace morlune::test
