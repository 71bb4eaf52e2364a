// A small program the platform tests start:
//   spawn-child [--breakaway]   starts `sleep 60` through the platform layer, prints its pid, waits forever
//   activation-owner <socket>   owns the activation socket, answers one client with its peer check, exits
//   activation-client <socket>  connects to the activation socket and prints "ok" or the error
//   zombie-leader               leaves a child in a session of its own, prints its pid, then ends its main
//                               thread while another thread lives on (the leader shows as a zombie)
//   --tavrin-process-guard ...  the keeper of a process tree, as the program runs it
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/process_guard.hpp"
#include "platform/single_instance.hpp"

namespace {

int spawn_child(bool breakaway) {
  tavrin::platform::ProcessOptions options{.program = "sleep", .args = {"60"}};
  options.breakaway = breakaway;
  auto child = tavrin::platform::spawn_process(options);
  if (!child) {
    std::printf("error %s\n", child.error().what().c_str());
    return 1;
  }
  child->release();
  std::printf("%d\n", child->pid());
  std::fflush(stdout);
  for (;;) ::pause();
}

int activation_owner(const char* socket) {
  using namespace tavrin::platform;
  auto identity = current_activation_identity();
  if (!identity) return 2;
  auto acquired = acquire_activation_socket(socket);
  if (!acquired || !*acquired) {
    std::printf("not owner\n");
    return 2;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  auto connection = (*acquired)->accept(std::chrono::seconds(10));
  if (!connection || !*connection) return 3;
  auto verified = verify_activation_peer(**connection, *identity);
  std::printf("%s\n", verified ? "trusted" : verified.error().what().c_str());
  return 0;
}

int activation_client(const char* socket) {
  using namespace tavrin::platform;
  auto identity = current_activation_identity();
  if (!identity) return 2;
  auto connection = connect_activation_socket(socket, std::chrono::seconds(2));
  if (!connection) {
    std::printf("%s\n", connection.error().what().c_str());
    return 0;
  }
  auto verified = verify_activation_peer(*connection, *identity);
  std::printf("%s\n", verified ? "ok" : verified.error().what().c_str());
  return 0;
}

int zombie_leader() {
  const pid_t escaped = ::fork();
  if (escaped == 0) {
    ::setsid();
    for (;;) ::pause();
  }
  pthread_t lingering;
  ::pthread_create(&lingering, nullptr, [](void*) -> void* {
    for (;;) ::pause();
  }, nullptr);
  std::printf("%d\n", escaped);
  std::fflush(stdout);
  ::pthread_exit(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "spawn-child") return spawn_child(argc > 2 && std::strcmp(argv[2], "--breakaway") == 0);
  if (mode == "activation-owner" && argc > 2) return activation_owner(argv[2]);
  if (mode == "activation-client" && argc > 2) return activation_client(argv[2]);
  if (mode == "zombie-leader") return zombie_leader();
  if (mode == tavrin::platform::kProcessGuardMode) {
    return tavrin::platform::run_process_guard(std::vector<std::string>(argv + 2, argv + argc));
  }
  std::fprintf(stderr, "unknown mode\n");
  return 64;
}
