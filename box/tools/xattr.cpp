// Stand-in for the macOS tool "xattr" on systems without it, for the update of the app bundle:
// only `xattr -cr <path>`, which removes every extended attribute it can from the path and,
// for a folder, from everything below it (links are not followed), and ends with status 0.
// Any other command line ends with status 1 and a message on standard error.
#include <ftw.h>
#include <sys/xattr.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

int clear(const char* path, const struct stat*, int, struct FTW*) {
  const ssize_t size = ::llistxattr(path, nullptr, 0);
  if (size <= 0) return 0;
  std::vector<char> names(static_cast<std::size_t>(size));
  const ssize_t got = ::llistxattr(path, names.data(), names.size());
  for (ssize_t at = 0; at < got;) {
    const std::string name(names.data() + at);
    (void)::lremovexattr(path, name.c_str());
    at += static_cast<ssize_t>(name.size()) + 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "-cr") {
    std::fprintf(stderr, "only `xattr -cr <path>` is supported\n");
    return 1;
  }
  (void)::nftw(argv[2], &clear, 32, FTW_PHYS);
  return 0;
}
