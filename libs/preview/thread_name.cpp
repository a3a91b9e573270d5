/*
 * Names the calling thread, cut to the 15 bytes Linux allows.
 */
#include "preview/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace preview {

void set_thread_name(std::string_view name) {
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace preview
