// Running one asynchronous back-end operation to its end from a plain thread (a command handler
// or a test): the operation runs on a fresh event loop of the calling thread, and so do its engine
// steps (the thread waits for the operation anyway, so a trip to the SDK's blocking pool and back
// would only add thread switches).
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <optional>

#include "sdk/wake.hpp"

namespace veldorn::sessions {

template <class T>
T block_on(asio::awaitable<T> task) {
  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  std::optional<T> out;
  asio::co_spawn(
      ctx,
      [](asio::awaitable<T> t, std::optional<T>* slot, decltype(work)* guard) -> asio::awaitable<void> {
        slot->emplace(co_await std::move(t));
        guard->reset();
      }(std::move(task), &out, &work),
      asio::detached);
  {
    vantu::InlineSteps inline_steps;
    ctx.run();
  }
  return std::move(*out);
}

}  // namespace veldorn::sessions
