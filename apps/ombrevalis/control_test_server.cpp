// The control server alone, under an open-file limit of its own, for the
// load tests that flood it from another process: every request with the
// token "s3cret" is answered with its method, at once.
//
//   control_test_server --files N [--busy K]
//
// prints "port P" once it listens, then, for each line "waiting" read from
// standard input, "waiting COUNT ROOM MADE_ROOM QUEUED" (what the server
// shows of the connections waiting for their first lines); it ends when
// its standard input does. With --busy it holds K descriptors open besides,
// as the program holds files of its own (fonts, the library, the display).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "test_responder.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: control_test_server --files N [--busy K]\n"
    "  serves the control channel on a free port under an open-file limit of N (soft and hard), answering\n"
    "  every request that carries the token \"s3cret\" with its method; prints \"port P\", then one line of\n"
    "  what it shows of the connections waiting for their first lines for each line \"waiting\" on its\n"
    "  standard input; ends with its standard input; --busy K holds K more descriptors open\n";

}  // namespace

int main(int argc, char** argv) {
  long files = 0, busy = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    if (a == "--files" && i + 1 < argc) {
      char* end = nullptr;
      files = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || files < 64) files = 0;
      if (files == 0) {
        std::fprintf(stderr, "control_test_server: --files takes a number of at least 64\n");
        return 2;
      }
    } else if (a == "--busy" && i + 1 < argc) {
      busy = std::strtol(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "control_test_server: unknown argument `%s`\n%s", argv[i], kUsage.data());
      return 2;
    }
  }
  if (files == 0) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  const rlimit limit{static_cast<rlim_t>(files), static_cast<rlim_t>(files)};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::perror("control_test_server: setrlimit");
    return 1;
  }
  for (long k = 0; k < busy; ++k) (void)::dup(0);
  ombrevalis::testing::Responder gui;
  const auto& server = gui.server;
  if (!server.port) return 1;
  std::printf("port %u\n", static_cast<unsigned>(*server.port));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "waiting") continue;
    const auto& w = *server.waiting;
    std::printf("waiting %zu %zu %llu %d\n", w.count.load(), w.room, static_cast<unsigned long long>(w.made_room.load()),
                w.queued.load() ? 1 : 0);
    std::fflush(stdout);
  }
  std::_Exit(0);
}
