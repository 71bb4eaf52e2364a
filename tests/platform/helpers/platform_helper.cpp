// A small program the platform tests start:
//   spawn-child [--breakaway]   starts `sleep 60` through the platform layer, prints its pid, waits forever
//   activation-owner <socket>   owns the activation socket, answers one client with its peer check, exits
//   activation-client <socket>  connects to the activation socket and prints "ok" or the error
//   zombie-leader               leaves a child in a session of its own, prints its pid, then ends its main
//                               thread while another thread lives on (the leader shows as a zombie)
//   no-threads-spawn            forbids itself new threads, then tries two spawns and prints each error
//                               and the number of threads it ends up with
//   subreaper-fork              becomes a child subreaper, forks a child of its own (not through the platform
//                               layer) that ends at once, prints its pid, waits forever
//   self-for-child keep|remove|replace
//                               leaves its own file as it is, removes it, or puts a copy in its place, then
//                               prints the program it would start as a child of its own and starts that
//                               (self-say-alive), which prints "alive"
//   self-say-alive              prints "alive"
//   --tavrin-process-guard ...  the keeper of a process tree, as the program runs it
#include <dirent.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/process_guard.hpp"
#include "platform/single_instance.hpp"
#include "platform/system.hpp"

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

// A process that cannot start threads: clone3 is refused as unknown (so the C library falls back to
// clone), and clone with CLONE_THREAD fails as when the thread limit is reached; fork still works.
int no_threads_spawn() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::printf("no filter\n");
    return 2;
  }
  for (int i = 0; i < 2; ++i) {
    auto child = tavrin::platform::spawn_process({.program = "true"});
    std::printf("%s\n", child ? "started" : child.error().what().c_str());
  }
  int threads = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(tasks)) threads += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  std::printf("%d\n", threads);
  return 0;
}

// As the desktop program: a subreaper that has spawned nothing yet, whose launcher forks an application.
int subreaper_fork() {
  if (!tavrin::platform::become_child_subreaper()) return 2;
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  std::printf("%d\n", child);
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int self_for_child(const std::string& change) {
  using namespace tavrin::platform;
  std::error_code ec;
  const std::filesystem::path own = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return 2;
  if (change == "remove" && ::unlink(own.c_str()) != 0) return 2;
  if (change == "replace") {
    const std::filesystem::path fresh = own.string() + ".new";
    if (!std::filesystem::copy_file(own, fresh, ec) || ::rename(fresh.c_str(), own.c_str()) != 0) return 2;
  }
  auto program = executable_for_child();
  if (!program) {
    std::printf("error %s\n", program.error().what().c_str());
    return 1;
  }
  std::printf("%s\n", program->c_str());
  std::fflush(stdout);
  auto child = spawn_process(ProcessOptions{.program = *program, .args = {"self-say-alive"}});
  if (!child) {
    std::printf("error %s\n", child.error().what().c_str());
    return 1;
  }
  return static_cast<int>(child->wait());
}

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "spawn-child") return spawn_child(argc > 2 && std::strcmp(argv[2], "--breakaway") == 0);
  if (mode == "activation-owner" && argc > 2) return activation_owner(argv[2]);
  if (mode == "activation-client" && argc > 2) return activation_client(argv[2]);
  if (mode == "zombie-leader") return zombie_leader();
  if (mode == "no-threads-spawn") return no_threads_spawn();
  if (mode == "subreaper-fork") return subreaper_fork();
  if (mode == "self-for-child" && argc > 2) return self_for_child(argv[2]);
  if (mode == "self-say-alive") {
    std::printf("alive\n");
    return 0;
  }
  if (mode == tavrin::platform::kProcessGuardMode) {
    return tavrin::platform::run_process_guard(std::vector<std::string>(argv + 2, argv + argc));
  }
  std::fprintf(stderr, "unknown mode\n");
  return 64;
}
