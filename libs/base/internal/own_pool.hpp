// The link between base::parallel_for and the dedicated TaskPools: a loop
// started inside TaskPool::run (or inside a piece of such a loop) is run by
// that pool, never by the shared oneTBB pool.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

namespace base::internal {

// own_pool_loop runs the loop when the calling thread is inside a TaskPool
// and returns true; false leaves it to the shared pool.
bool own_pool_loop(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body);

// own_pool_threads: the thread count of the TaskPool the calling thread is
// in, or none.
std::optional<std::size_t> own_pool_threads();

}  // namespace base::internal
