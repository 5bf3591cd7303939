#include "platform/thread_name.h"

#include <pthread.h>

#include <string>

namespace tovelin::platform {

void set_current_thread_name(std::string_view name) {
  // pthread_setname_np refuses names longer than 15 characters instead of cutting them.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace tovelin::platform
