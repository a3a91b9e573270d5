#include <cstdio>
#include <string>
#include <vector>

#include "options.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ombrevalis::ParseOutcome parsed = ombrevalis::parse_options(args);
  if (parsed.exit) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return parsed.status;
  }
  std::printf("%s %s\n", std::string(ombrevalis::kDisplayName).c_str(),
              std::string(ombrevalis::kVersion).c_str());
  std::printf("The window is not available in this build yet; see README.md for what works.\n");
  return 0;
}
