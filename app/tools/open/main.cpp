// The bundle's "open": `open <bundle>` and `open -a <bundle>` start the app of the bundle,
// "<bundle>/Contents/MacOS/QuillmereMain", in a session of its own with the standard streams on
// the null device and this environment, and end at once without waiting for it.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  std::string bundle;
  if (argc == 2 && std::strcmp(argv[1], "-a") != 0) bundle = argv[1];
  else if (argc == 3 && std::strcmp(argv[1], "-a") == 0) bundle = argv[2];
  else {
    std::fprintf(stderr, "Aufruf: open <Programmpaket> oder open -a <Programmpaket>\n");
    return 1;
  }
  const std::string program = bundle + "/Contents/MacOS/QuillmereMain";
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  char* args[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, args, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "%s lässt sich nicht öffnen: %s\n", bundle.c_str(), std::strerror(rc));
    return 1;
  }
  return 0;
}
