// The shared pool of blocking workers.
#include "server/httpprobe/worker_pool.hpp"

namespace tw::server {

WorkerPool& WorkerPool::shared() {
    // Never destroyed: a probe still running when the process exits must not join here.
    static WorkerPool* pool = new WorkerPool(4);
    return *pool;
}

}  // namespace tw::server
