#pragma once
// Where the servers run: by default on the CPUs the benchmark was given; with --server-cpus
// on CPUs of their own, apart from the load generator. The echo server, the floor, runs
// where the device server does, so the two stay comparable.
#include <sched.h>

#include <string>

namespace bench {

// The CPUs of list ("2,3", "2-3", "0,2-3"); false when the list is not valid.
bool SetServerCpus(const std::string& list);

// While it lives, the calling thread runs on the servers' CPUs (a thread or process it
// starts meanwhile inherits them); nothing changes when none were set.
class OnServerCpus {
  public:
    OnServerCpus();
    ~OnServerCpus();
    OnServerCpus(const OnServerCpus&) = delete;
    OnServerCpus& operator=(const OnServerCpus&) = delete;

  private:
    cpu_set_t before;
    bool moved = false;
};

}  // namespace bench
