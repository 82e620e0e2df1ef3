// A host that links no platform library and opens libvusk.so (the path its
// argument) late, from a thread pinned to one CPU; prints the size of the
// device's worker pool it then gets.
#include <dlfcn.h>
#include <sched.h>

#include <cstdio>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int status = 1;
  std::thread host([&] {
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof(mask), &mask) != 0) return;
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &mask)) ++first;
    CPU_ZERO(&mask);
    CPU_SET(first, &mask);
    if (sched_setaffinity(0, sizeof(mask), &mask) != 0) return;
    void* runtime = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!runtime) {
      std::fprintf(stderr, "%s\n", dlerror());
      return;
    }
    using WorkerCount = int (*)();
    const auto count = reinterpret_cast<WorkerCount>(dlsym(runtime, "keshWorkerCount"));
    if (!count) return;
    std::printf("%d", count());
    status = 0;
  });
  host.join();
  return status;
}
